#include "forward/relp_frame.h"

#include <cstdio>
#include <cstring>

namespace audit::forward {

namespace {

constexpr std::uint32_t largest_txnr = 999999999;

// Decimal digits up to `end`; false when there are none or too many.
bool read_number(const char*& cursor, const char* end, std::uint64_t& value) {
  value = 0;
  int digits = 0;
  while (cursor < end && *cursor >= '0' && *cursor <= '9') {
    // Nine digits at most keep the value within 999999999, so next can narrow it to 32 bits
    // without loss.
    if (++digits > 9) return false;
    value = value * 10 + static_cast<std::uint64_t>(*cursor - '0');
    ++cursor;
  }
  return digits > 0;
}

}  // namespace

std::size_t build_relp_frame(char* out, std::size_t size, std::uint32_t txnr, const char* command,
                             const char* data, std::size_t length) {
  const int head = length > 0 ? std::snprintf(out, size, "%u %s %zu ", txnr, command, length)
                              : std::snprintf(out, size, "%u %s 0", txnr, command);
  // Also catches a header that snprintf cut, before anything is copied. For "7 syslog 5 hello" the
  // header is 11 bytes, and 5 of data and the LF make 17.
  if (head < 0 || static_cast<std::size_t>(head) + length + 1 > size) return 0;
  std::memcpy(out + head, data, length);
  out[static_cast<std::size_t>(head) + length] = '\n';
  return static_cast<std::size_t>(head) + length + 1;
}

std::uint32_t next_txnr(std::uint32_t txnr) { return txnr >= largest_txnr ? 1 : txnr + 1; }

bool RelpParser::feed(const char* bytes, std::size_t length) {
  // Moving the unread bytes to the front first means that frames already taken do not count
  // against the free space.
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, used_ - begin_);
    used_ -= begin_;
    begin_ = 0;
  }
  if (length > buffer_size - used_) return false;
  std::memcpy(buffer_ + used_, bytes, length);
  used_ += length;
  return true;
}

int RelpParser::next(RelpFrame& frame) {
  const char* start = buffer_ + begin_;
  const char* end = buffer_ + used_;
  const char* cursor = start;
  // A header is at most 9 + 1 + 32 + 1 + 9 + 1 bytes; wait for it whole.
  const char* header_end = static_cast<const char*>(std::memchr(start, ' ', static_cast<std::size_t>(end - start)));
  if (header_end == nullptr) return end - start > 10 ? -1 : 0;
  std::uint64_t txnr = 0;
  if (!read_number(cursor, end, txnr) || cursor != header_end) return -1;
  ++cursor;
  const char* command = cursor;
  // A command is 1 to 32 letters: anything else (a NUL among them) is no RELP.
  while (cursor < end && *cursor != ' ') {
    const char c = *cursor;
    if (cursor - command >= 32 || !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return -1;
    ++cursor;
  }
  if (cursor == end) return 0;
  const std::size_t command_length = static_cast<std::size_t>(cursor - command);
  if (command_length == 0) return -1;
  ++cursor;
  std::uint64_t length = 0;
  const char* number = cursor;
  if (!read_number(cursor, end, length)) return cursor == end && number == end ? 0 : -1;
  if (cursor == end) return 0;
  if (length > 0) {
    if (*cursor != ' ') return -1;
    ++cursor;
  }
  if (static_cast<std::uint64_t>(end - cursor) < length + 1) {
    return length + 1 > buffer_size ? -1 : 0;
  }
  if (cursor[length] != '\n') return -1;
  frame.txnr = static_cast<std::uint32_t>(txnr);
  std::memcpy(frame.command, command, command_length);
  frame.command[command_length] = '\0';
  frame.data = cursor;
  frame.length = static_cast<std::size_t>(length);
  begin_ = static_cast<std::size_t>(cursor + length + 1 - buffer_);
  return 1;
}

bool relp_response_ok(const RelpFrame& frame) {
  return std::strcmp(frame.command, "rsp") == 0 && frame.length >= 3 &&
         std::memcmp(frame.data, "200", 3) == 0;
}

}  // namespace audit::forward
