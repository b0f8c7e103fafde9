// src/base/output.h: the buffered stream behind out(), where every report,
// the dump and LIST write; below every writer so that each may use it.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace audit::base {

// Collects what the writers produce and hands it to a stream in large
// chunks: a report is written in millions of small pieces, and a stdio call
// per piece costs more than building the rows. Bytes reach the stream in the
// order they were put.
class OutputBuffer {
 public:
  static constexpr std::size_t capacity = 64 * 1024;

  // Every piece is passed on at once when `write_through` is set (the stream
  // is then the only buffer, so whoever reads it sees everything written).
  void set_target(std::FILE* target, bool write_through);
  [[nodiscard]] std::FILE* target() const { return target_; }

  void put(std::string_view text) {
    if (text.size() <= capacity - used_ && !write_through_) {
      std::memcpy(data_ + used_, text.data(), text.size());
      used_ += text.size();
    } else {
      put_slow(text);
    }
  }
  void put(char c) {
    if (used_ < capacity && !write_through_) {
      data_[used_++] = c;
    } else {
      put_slow(std::string_view(&c, 1));
    }
  }
  // The decimal digits of `value`, as printf's %u, %llu (and, with its sign,
  // %d) write them: rows print millions of counts.
  void put_unsigned(std::uint64_t value) {
    char digits[20];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  void put_signed(std::int64_t value) {
    if (value < 0) {
      put('-');
      put_unsigned(0 - static_cast<std::uint64_t>(value));
    } else {
      put_unsigned(static_cast<std::uint64_t>(value));
    }
  }
  // printf into the buffer; a text longer than the buffer goes straight out.
  void put_format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Hands every waiting byte to the target stream (stdio may still hold them).
  void flush();
  // Bytes waiting; tests only.
  [[nodiscard]] std::size_t pending() const { return used_; }

 private:
  void put_slow(std::string_view text);
  void pass_on(const char* data, std::size_t size);

  std::FILE* target_ = nullptr;
  bool write_through_ = false;
  std::size_t used_ = 0;
  char data_[capacity];
};

// Where every report writes; stdout unless a test points it elsewhere. The
// buffer below is flushed first, so a caller may write to the stream directly
// until it puts into the buffer again.
[[nodiscard]] std::FILE* out();
// Flushes what waits for the old stream. A stream other than stdout is
// written through, so that a test reading it after fflush sees every byte.
void set_out(std::FILE* stream);
// The buffer in front of out(); main flushes it before the process ends.
// Each thread has its own: a segment writer points its own at the
// segment's memory (events/parallel_render).
extern thread_local OutputBuffer output_buffer;
[[nodiscard]] inline OutputBuffer& out_buffer() { return output_buffer; }
inline void flush_out() { output_buffer.flush(); }

}  // namespace audit::base
