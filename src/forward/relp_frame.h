// src/forward/relp_frame.h: RELP frames, built for the commands the
// forwarder sends and parsed from what the collector answers; used by the
// delivery window for the relp and relps transports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audit::forward {

//   FRAME   = TXNR SP COMMAND SP DATALEN [SP DATA] LF
//   TXNR    = 1 to 999999999, DATALEN = 0 to 999999999 decimal digits
// Writes the frame into `out` (room for `size` bytes); its length, 0 when
// it does not fit.
[[nodiscard]] std::size_t build_relp_frame(char* out, std::size_t size, std::uint32_t txnr,
                                           const char* command, const char* data,
                                           std::size_t length);

// The next transaction number after `txnr`: 999999999 wraps to 1.
std::uint32_t next_txnr(std::uint32_t txnr);

struct RelpFrame {
  std::uint32_t txnr = 0;
  char command[33] = {};
  const char* data = nullptr;  // inside the parser's buffer until the next feed
  std::size_t length = 0;
};

// Collects the collector's bytes and cuts them into frames.
class RelpParser {
 public:
  // Appends bytes; false when they overflow the buffer (a frame longer than
  // a response can be: the stream is not RELP).
  [[nodiscard]] bool feed(const char* bytes, std::size_t length);
  // 1 with the next whole frame, 0 when more bytes are needed, -1 when the
  // stream is malformed.
  int next(RelpFrame& frame);
  void clear() { used_ = begin_ = 0; }

 private:
  static constexpr std::size_t buffer_size = 16 * 1024;
  char buffer_[buffer_size];
  std::size_t begin_ = 0;
  std::size_t used_ = 0;
};

// Whether a "rsp" frame's data reports success: it begins with "200".
bool relp_response_ok(const RelpFrame& frame);

}  // namespace audit::forward
