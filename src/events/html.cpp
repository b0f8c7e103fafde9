#include "events/html.h"

#include <cstdarg>
#include <cstring>

#include "app/run_settings.h"

namespace audit::events {

thread_local OutputBuffer output_buffer;

namespace {

std::FILE* stream_of(std::FILE* target) { return target != nullptr ? target : stdout; }

// Bytes that write_escaped cannot pass on as they are; the rest go in runs.
constexpr auto escape_classes = [] {
  struct Classes {
    bool special[256] = {};
  } classes;
  for (const unsigned char c : {'\0', '&', '\n', '"', '<', '>'}) classes.special[c] = true;
  return classes;
}();

}  // namespace

void OutputBuffer::set_target(std::FILE* target, bool write_through) {
  flush();
  target_ = target;
  write_through_ = write_through;
}

void OutputBuffer::set_sink(std::string* sink) {
  flush();
  sink_ = sink;
}

void OutputBuffer::pass_on(const char* data, std::size_t size) {
  if (sink_ != nullptr) {
    sink_->append(data, size);
  } else {
    // One thread writes the reports, so the stream's lock buys nothing.
    (void)fwrite_unlocked(data, 1, size, stream_of(target_));
  }
}

void OutputBuffer::flush() {
  if (used_ == 0) return;
  pass_on(data_, used_);
  used_ = 0;
}

void OutputBuffer::put_slow(std::string_view text) {
  if (write_through_ && sink_ == nullptr) {
    if (!text.empty()) pass_on(text.data(), text.size());
    return;
  }
  // The buffer goes out full, in whole chunks; only a piece larger than the
  // whole buffer is passed on directly, behind what was waiting.
  while (!text.empty()) {
    const std::size_t room = capacity - used_;
    if (room == 0) {
      flush();
      continue;
    }
    if (used_ == 0 && text.size() >= capacity) {
      pass_on(text.data(), text.size());
      return;
    }
    const std::size_t take = text.size() < room ? text.size() : room;
    std::memcpy(data_ + used_, text.data(), take);
    used_ += take;
    text.remove_prefix(take);
  }
}

void OutputBuffer::put_format(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  if (!write_through_ || sink_ != nullptr) {
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(data_ + used_, capacity - used_, format, again);
    va_end(again);
    if (length >= 0 && static_cast<std::size_t>(length) < capacity - used_) {
      used_ += static_cast<std::size_t>(length);
      va_end(args);
      return;
    }
    // It did not fit (vsnprintf's partial text past used_ is not counted).
    flush();
    if (length >= 0 && static_cast<std::size_t>(length) < capacity) {
      used_ = static_cast<std::size_t>(std::vsnprintf(data_, capacity, format, args));
      va_end(args);
      return;
    }
  }
  if (sink_ != nullptr) {
    // Longer than the whole buffer: formatted again into the sink.
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (length > 0) {
      const std::size_t at = sink_->size();
      sink_->resize(at + static_cast<std::size_t>(length) + 1);
      (void)std::vsnprintf(sink_->data() + at, static_cast<std::size_t>(length) + 1, format, args);
      sink_->resize(at + static_cast<std::size_t>(length));
    }
    va_end(args);
    return;
  }
  (void)std::vfprintf(stream_of(target_), format, args);
  va_end(args);
}

std::FILE* out() {
  output_buffer.flush();
  return stream_of(output_buffer.target());
}

void set_out(std::FILE* stream) { output_buffer.set_target(stream, stream != nullptr && stream != stdout); }

void write_escaped(const char* text) {
  OutputBuffer& b = output_buffer;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (;;) {
    const unsigned char* run = p;
    while (!escape_classes.special[*p]) ++p;
    if (p != run) b.put(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    switch (*p) {
      case '\0':
        return;
      case '&':
        // "&#" and a decimal digit starts a character reference the page
        // may use on purpose; it passes as ordinary bytes.
        if (p[1] == '#' && p[2] >= '0' && p[2] <= '9') {
          b.put('&');
        } else {
          b.put("&amp;");
        }
        break;
      case '\n': b.put("<br>"); break;
      case '"': b.put("&quot;"); break;
      case '<': b.put("&lt;"); break;
      default: b.put("&gt;"); break;
    }
    ++p;
  }
}

void write_header_cell(const char* open, const char* label, const char* close) {
  OutputBuffer& b = output_buffer;
  b.put(open);
  write_escaped(label);
  b.put(close);
}

void write_cell(const char* text) { write_cell(text, app::run_settings.mobile != 0); }

void write_cell(const char* text, bool mobile) {
  OutputBuffer& b = output_buffer;
  b.put(mobile ? std::string_view(" - ") : std::string_view("<td>"));
  write_escaped(text);
  if (!mobile) b.put("</td>");
}

void write_id_cell(const char* text, const char* suffix, std::uint32_t id) {
  write_id_cell(text, suffix, id, app::run_settings.mobile != 0);
}

void write_id_cell(const char* text, const char* suffix, std::uint32_t id, bool mobile) {
  OutputBuffer& b = output_buffer;
  if (mobile) {
    b.put(" - ");
  } else if (id != 0) {
    // '<td x="%08x">', without a printf per cell
    static constexpr char digits[] = "0123456789abcdef";
    char open[] = "<td x=\"00000000\">";
    for (int i = 0; i < 8; ++i) open[7 + i] = digits[(id >> (28 - 4 * i)) & 0xf];
    b.put(std::string_view(open, sizeof open - 1));
  } else {
    b.put("<td>");
  }
  write_escaped(text);
  if (suffix != nullptr) b.put(suffix);
  if (!mobile) b.put("</td>");
}

}  // namespace audit::events
