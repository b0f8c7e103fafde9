// tools/sample_appliance_output.h: streams one day file to disk, plain or
// gzip-compressed (in-process deflate, level 1), through a large buffer, so
// that a day of any size is never held whole; and the line formatting the
// day files need (hex and decimal fields, base-128 session fields).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace audit::tools {

class DayFile {
 public:
  DayFile();
  ~DayFile();
  DayFile(const DayFile&) = delete;
  DayFile& operator=(const DayFile&) = delete;

  // Opens `path` for writing; with `compressed` the bytes go through gzip.
  // False when the file cannot be created.
  [[nodiscard]] bool open(const std::string& path, bool compressed);

  void write(std::string_view bytes) {
    if (bytes.size() > buffer_.size() - used_) flush_buffer(false);
    if (bytes.size() > buffer_.size()) {
      send(bytes.data(), bytes.size(), false);
      return;
    }
    bytes.copy(buffer_.data() + used_, bytes.size());
    used_ += bytes.size();
  }

  // Finishes the gzip member and closes; false when any write failed.
  [[nodiscard]] bool close();

  std::uint64_t bytes_in() const { return bytes_in_; }

 private:
  void flush_buffer(bool last);
  void send(const char* data, std::size_t size, bool last);

  struct Deflater;
  std::FILE* file_ = nullptr;
  std::unique_ptr<Deflater> deflater_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t bytes_in_ = 0;
  bool failed_ = false;
};

// A line under construction; appends never allocate once it has grown to
// the longest line of the day.
class Line {
 public:
  void clear() { text_.clear(); }
  std::string_view view() const { return text_; }
  const std::string& str() const { return text_; }

  Line& put(char c) {
    text_.push_back(c);
    return *this;
  }
  Line& put(std::string_view s) {
    text_.append(s);
    return *this;
  }
  Line& hex(std::uint32_t value);       // lower-case digits, "0" for 0
  Line& decimal(std::uint64_t value);
  // The base-128 bytes of `value`, lowest 7 bits first; nothing for 0, which
  // the format writes as an empty field.
  Line& base128(std::uint64_t value);

 private:
  std::string text_;
};

}  // namespace audit::tools
