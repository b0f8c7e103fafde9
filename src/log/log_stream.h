// src/log/log_stream.h: one open day file, plain or gzip (inflated in
// process); move-only, closes what it opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace audit::log {

class LogStream {
 public:
  LogStream();
  static LogStream open_plain(const char* path);  // !ok(): could not open
  // The bytes [begin, end) of a plain file, read as if they were all of it
  // (a range that starts behind a newline reads as the lines it holds).
  static LogStream open_plain_range(const char* path, std::uint64_t begin, std::uint64_t end);
  // A missing or unreadable file reads empty, as gunzip's output would;
  // !ok() only when memory runs out. Takes the file from the prefetch
  // workers when it is the next one they planned.
  static LogStream open_gzip(const char* path);
  // open_gzip inflating in this thread, whatever was planned (the prefetch
  // workers' own reader).
  static LogStream inflate_gzip(const char* path);
  // The `size` bytes at `block`, read as a plain file; the stream takes the
  // block, which malloc gave with `block_padding` bytes behind the data.
  static LogStream open_memory(unsigned char* block, std::size_t size);
  // Standard input, read as a plain file (left open when the stream ends).
  static LogStream open_standard_input();
  LogStream(LogStream&&) noexcept;
  LogStream& operator=(LogStream&&) noexcept;
  ~LogStream();
  [[nodiscard]] bool ok() const;
  // Next line into buf, at most size-1 bytes with its newline, like fgets:
  // a longer line comes in pieces. Returns the length, 0 at the end.
  // A line may hold NUL bytes, so the length can exceed strlen(buf). A gzip
  // file cut short or damaged gives its complete lines up to the fault.
  [[nodiscard]] std::size_t read_line(char* buf, std::size_t size);
  // read_line without the copy where it can: `line` is set to where the
  // line lies, inside the stream's own block (valid and writable until the
  // next call) when it is whole there and fits, else to `buf`. A line in the
  // block ends in its newline and is followed by at least `block_padding`
  // readable bytes, not by a NUL.
  [[nodiscard]] std::size_t next_line(char* buf, std::size_t size, char*& line);
  static constexpr std::size_t block_padding = 64;

  // Everything decoded and ready, as the lines read_line would give: `data`
  // stays valid until the next call. Returns its length, 0 at the end.
  [[nodiscard]] std::size_t read_block(const unsigned char*& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace audit::log
