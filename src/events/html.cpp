#include "events/html.h"

#include <cstring>

#include "app/run_settings.h"

namespace audit::events {

namespace {

std::FILE* out_stream = nullptr;

// One thread writes the reports, so the stream's lock buys nothing; rows are
// written in many small pieces, so taking it per piece would.
void put(const char* text, std::FILE* f) { fputs_unlocked(text, f); }
void put_run(const char* run, std::size_t length, std::FILE* f) {
  if (length != 0) fwrite_unlocked(run, 1, length, f);
}

}  // namespace

std::FILE* out() { return out_stream != nullptr ? out_stream : stdout; }
void set_out(std::FILE* stream) { out_stream = stream; }

void write_text(const char* text) { put(text, out()); }

void write_escaped(const char* text) {
  std::FILE* f = out();
  const char* run = text;  // bytes written unchanged are flushed in runs
  for (const char* p = text;; ++p) {
    const char* replacement;
    switch (*p) {
      case '\0':
        put_run(run, static_cast<std::size_t>(p - run), f);
        return;
      case '&':
        // "&#" and a decimal digit starts a character reference the page
        // may use on purpose; only the "&" passes, the rest as ordinary bytes.
        if (p[1] == '#' && p[2] >= '0' && p[2] <= '9') continue;
        replacement = "&amp;";
        break;
      case '\n': replacement = "<br>"; break;
      case '"': replacement = "&quot;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      default: continue;
    }
    put_run(run, static_cast<std::size_t>(p - run), f);
    put(replacement, f);
    run = p + 1;
  }
}

void write_header_cell(const char* open, const char* label, const char* close) {
  std::FILE* f = out();
  put(open, f);
  write_escaped(label);
  put(close, f);
}

void write_cell(const char* text) { write_cell(text, app::run_settings.mobile != 0); }

void write_cell(const char* text, bool mobile) {
  std::FILE* f = out();
  put(mobile ? " - " : "<td>", f);
  write_escaped(text);
  if (!mobile) put("</td>", f);
}

void write_id_cell(const char* text, const char* suffix, std::uint32_t id) {
  write_id_cell(text, suffix, id, app::run_settings.mobile != 0);
}

void write_id_cell(const char* text, const char* suffix, std::uint32_t id, bool mobile) {
  std::FILE* f = out();
  if (mobile) {
    put(" - ", f);
  } else if (id != 0) {
    // '<td x="%08x">', without a printf per cell
    static constexpr char digits[] = "0123456789abcdef";
    char open[] = "<td x=\"00000000\">";
    for (int i = 0; i < 8; ++i) open[7 + i] = digits[(id >> (28 - 4 * i)) & 0xf];
    put(open, f);
  } else {
    put("<td>", f);
  }
  write_escaped(text);
  if (suffix != nullptr) put(suffix, f);
  if (!mobile) put("</td>", f);
}

}  // namespace audit::events
