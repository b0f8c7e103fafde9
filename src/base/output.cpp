#include "base/output.h"

#include <cstdarg>

namespace audit::base {

thread_local OutputBuffer output_buffer;

namespace {

std::FILE* stream_of(std::FILE* target) { return target != nullptr ? target : stdout; }

}  // namespace

void OutputBuffer::set_target(std::FILE* target, bool write_through) {
  flush();
  target_ = target;
  write_through_ = write_through;
}

void OutputBuffer::pass_on(const char* data, std::size_t size) {
  // Each buffer has one thread, and each rendering thread a stream of its
  // own, so the stream's lock buys nothing.
  (void)fwrite_unlocked(data, 1, size, stream_of(target_));
}

void OutputBuffer::flush() {
  if (used_ == 0) return;
  pass_on(data_, used_);
  used_ = 0;
}

void OutputBuffer::put_slow(std::string_view text) {
  if (write_through_) {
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
  if (!write_through_) {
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
  (void)std::vfprintf(stream_of(target_), format, args);
  va_end(args);
}

std::FILE* out() {
  output_buffer.flush();
  return stream_of(output_buffer.target());
}

void set_out(std::FILE* stream) { output_buffer.set_target(stream, stream != nullptr && stream != stdout); }

}  // namespace audit::base
