/*
 * Writes log text to a file through one large buffer, either plain or as a gzip stream, and
 * appends numbers to lines of text. Opening chooses the mode by whether a deflater exists, send
 * follows that choice, and close pushes out the remainder and ends the stream. A write or
 * compression error is remembered in failed_ and reported by close.
 */
#include "sample_appliance_output.h"

#include <isa-l/igzip_lib.h>

namespace audit::tools {

namespace {

// Large enough that deflate and fwrite run in long strides, small enough
// that a day in flight costs a few MiB.
constexpr std::size_t buffer_size = 4 << 20;
constexpr std::size_t deflate_out_size = 1 << 20;

}  // namespace

struct DayFile::Deflater {
  isal_zstream stream;
  std::vector<std::uint8_t> level_buf;
  std::vector<std::uint8_t> out;
};

DayFile::DayFile() : buffer_(buffer_size) {}

DayFile::~DayFile() {
  if (file_ != nullptr) (void)close();
}

bool DayFile::open(const std::string& path, bool compressed) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  used_ = 0;
  bytes_in_ = 0;
  failed_ = false;
  deflater_.reset();
  if (compressed) {
    deflater_ = std::make_unique<Deflater>();
    isal_deflate_init(&deflater_->stream);
    deflater_->level_buf.resize(ISAL_DEF_LVL1_DEFAULT);
    deflater_->out.resize(deflate_out_size);
    // Level 1 needs work memory from the caller, so level_buf must keep its size and address while
    // the stream is in use.
    deflater_->stream.level = 1;
    deflater_->stream.level_buf = deflater_->level_buf.data();
    deflater_->stream.level_buf_size = static_cast<std::uint32_t>(deflater_->level_buf.size());
    deflater_->stream.gzip_flag = IGZIP_GZIP;  // default header: no name, mtime 0
    deflater_->stream.flush = NO_FLUSH;
  }
  return true;
}

void DayFile::flush_buffer(bool last) {
  send(buffer_.data(), used_, last);
  used_ = 0;
}

void DayFile::send(const char* data, std::size_t size, bool last) {
  // Counts text before compression, even after a failure.
  bytes_in_ += size;
  if (failed_) return;
  if (!deflater_) {
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) failed_ = true;
    return;
  }
  isal_zstream& s = deflater_->stream;
  s.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data));
  s.avail_in = static_cast<std::uint32_t>(size);
  s.end_of_stream = last ? 1 : 0;
  for (;;) {
    s.next_out = deflater_->out.data();
    s.avail_out = static_cast<std::uint32_t>(deflater_->out.size());
    if (isal_deflate(&s) != COMP_OK) {
      failed_ = true;
      return;
    }
    const std::size_t produced = deflater_->out.size() - s.avail_out;
    if (produced != 0 && std::fwrite(deflater_->out.data(), 1, produced, file_) != produced) {
      failed_ = true;
      return;
    }
    const bool output_full = s.avail_out == 0;
    // A full output buffer may hide pending output, so go round again. The last call must reach
    // ZSTATE_END, or the gzip trailer would be missing.
    if (last ? s.internal_state.state == ZSTATE_END : (s.avail_in == 0 && !output_full)) return;
  }
}

bool DayFile::close() {
  if (file_ == nullptr) return false;
  // Needed even with an empty buffer, since it finishes the gzip stream.
  flush_buffer(true);
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  deflater_.reset();
  return closed && !failed_;
}

// Digits come out lowest first and are appended in reverse; zero gives "0".
Line& Line::hex(std::uint32_t value) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) text_.push_back(digits[--n]);
  return *this;
}

Line& Line::decimal(std::uint64_t value) {
  // The largest 64-bit value has 20 digits.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) text_.push_back(digits[--n]);
  return *this;
}

// Low seven bits go first, with the high bit set on every byte: 300 gives AC 82. Zero appends
// nothing.
Line& Line::base128(std::uint64_t value) {
  while (value != 0) {
    text_.push_back(static_cast<char>(0x80 | (value & 0x7F)));
    value >>= 7;
  }
  return *this;
}

}  // namespace audit::tools
