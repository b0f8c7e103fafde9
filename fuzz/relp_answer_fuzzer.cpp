// fuzz/relp_answer_fuzzer.cpp: the input is what a collector sends back over
// a RELP session, cut into the pieces it arrives in (a 0xff byte ends a
// piece). The parser must never read outside its buffer, hand out a frame
// whose data lies outside it, or take a frame that the wire form refuses.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "forward/relp_frame.h"
#include "forward/session.h"
#include "fuzz_support.h"

namespace {

audit::forward::RelpParser parser;

void check_frame(const audit::forward::RelpFrame& frame) {
  if (frame.txnr > 999999999u) audit::fuzz::broken_promise("transaction number too large", frame.txnr);
  const std::size_t command = std::strlen(frame.command);
  if (command == 0 || command > 32) audit::fuzz::broken_promise("command length", static_cast<long>(command));
  if (frame.length > 0 && frame.data == nullptr) audit::fuzz::broken_promise("data without a pointer", 0);
  // The data and its closing line feed lie inside what was fed.
  if (frame.length > 0 && frame.data[frame.length] != '\n')
    audit::fuzz::broken_promise("frame not closed by a line feed", static_cast<long>(frame.length));
  (void)audit::forward::relp_response_ok(frame);
  (void)audit::forward::relp_offers_command(frame.data, frame.length, "syslog");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parser.clear();
  const char* text = reinterpret_cast<const char*>(data);
  std::size_t begin = 0;
  while (begin <= size) {
    const void* mark = std::memchr(text + begin, 0xff, size - begin);
    const std::size_t end = mark != nullptr ? static_cast<std::size_t>(static_cast<const char*>(mark) - text) : size;
    if (!parser.feed(text + begin, end - begin)) break;
    audit::forward::RelpFrame frame;
    int found;
    while ((found = parser.next(frame)) == 1) check_frame(frame);
    if (found < 0) break;
    begin = end + 1;
  }
  return 0;
}
