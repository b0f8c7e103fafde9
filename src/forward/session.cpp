/*
 * Puts events into frames for one connection and turns what comes back into acknowledgements. The
 * octet-counted form only builds frames; the RELP form first sends its offers and waits for an
 * answer that includes the syslog command. After that, each event frame takes the next transaction
 * number as its tag, and the answer bearing that number hands the tag to the sink. The parser and
 * the transaction number are shared by these steps, so opening must come before framing and
 * reading answers.
 */
#include "forward/session.h"

#include <cstdio>
#include <cstring>

namespace audit::forward {

namespace {

constexpr const char* relp_offers = "relp_version=0\nrelp_software=auditreport\ncommands=syslog";

}  // namespace

// A 5-byte message "hello" becomes "5 hello", and 7 is returned. A frame that would exceed `size`
// gives 0. The tag is 0 because no answer will ever name it.
std::size_t OctetSession::frame(const char* message, std::size_t length, char* out,
                                std::size_t size, std::uint32_t& tag) {
  tag = 0;
  const int head = std::snprintf(out, size, "%zu ", length);
  if (head < 0 || static_cast<std::size_t>(head) + length > size) return 0;
  std::memcpy(out + head, message, length);
  return static_cast<std::size_t>(head) + length;
}

// Items are compared whole, by length and bytes: in "commands=a,syslog" the item "a" fails on
// length and "syslog" matches, while "syslog2" would not.
bool relp_offers_command(const char* data, std::size_t length, const char* command) {
  const char* end = data + length;
  const std::size_t wanted = std::strlen(command);
  for (const char* line = data; line < end;) {
    const char* line_end = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (line_end == nullptr) line_end = end;
    constexpr std::size_t key = sizeof "commands=" - 1;
    if (static_cast<std::size_t>(line_end - line) >= key && std::memcmp(line, "commands=", key) == 0) {
      // Each pass moves one past a comma or the line's end, so the last item, which has no comma
      // behind it, is still compared before the loop stops.
      for (const char* item = line + key; item <= line_end;) {
        const char* comma = static_cast<const char*>(std::memchr(item, ',', static_cast<std::size_t>(line_end - item)));
        const char* item_end = comma != nullptr ? comma : line_end;
        if (static_cast<std::size_t>(item_end - item) == wanted && std::memcmp(item, command, wanted) == 0)
          return true;
        item = item_end + 1;
      }
    }
    line = line_end + 1;
  }
  return false;
}

bool RelpSession::open(Connection& connection, char* why, std::size_t why_size) {
  parser_.clear();
  txnr_ = 1;
  char frame_text[256];
  const std::size_t length = build_relp_frame(frame_text, sizeof frame_text, txnr_, "open",
                                              relp_offers, std::strlen(relp_offers));
  if (!connection.write_all(frame_text, length, why, why_size)) return false;
  Clock& clock = connection.clock();
  // One deadline covers the whole exchange: an answer arriving in small parts does not extend the
  // wait.
  const long end = clock.now_ms() + open_timeout_ms_;
  for (;;) {
    const long left = end - clock.now_ms();
    if (left <= 0 || connection.wait_readable(static_cast<int>(left)) != 1) {
      std::snprintf(why, why_size, "%s", "the collector did not open a RELP session");
      return false;
    }
    char buffer[4096];
    bool clean = false;
    const long got = connection.read_available(buffer, sizeof buffer, clean, why, why_size);
    if (got < 0) return false;
    if (!parser_.feed(buffer, static_cast<std::size_t>(got))) {
      std::snprintf(why, why_size, "%s", "the collector's answer is not RELP");
      return false;
    }
    RelpFrame answer;
    const int found = parser_.next(answer);
    if (found < 0) {
      std::snprintf(why, why_size, "%s", "the collector's answer is not RELP");
      return false;
    }
    if (found == 0) continue;
    // The "open" frame went out as transaction 1, so its answer must carry the same number.
    if (answer.txnr != 1 || !relp_response_ok(answer)) {
      std::snprintf(why, why_size, "%s", "the collector did not open a RELP session");
      return false;
    }
    if (!relp_offers_command(answer.data, answer.length, "syslog")) {
      std::snprintf(why, why_size, "%s", "the collector does not offer the syslog command");
      return false;
    }
    return true;
  }
}

std::size_t RelpSession::frame(const char* message, std::size_t length, char* out,
                               std::size_t size, std::uint32_t& tag) {
  txnr_ = next_txnr(txnr_);
  tag = txnr_;
  return build_relp_frame(out, size, txnr_, "syslog", message, length);
}

// Acknowledgements ahead of a refusal, a "serverclose" or a malformed frame have already reached
// the sink when this returns false.
bool RelpSession::take(const char* bytes, std::size_t length, AckSink sink, char* why,
                       std::size_t why_size) {
  if (!parser_.feed(bytes, length)) {
    std::snprintf(why, why_size, "%s", "the collector's answer is not RELP");
    return false;
  }
  RelpFrame frame_read;
  int found;
  while ((found = parser_.next(frame_read)) == 1) {
    if (std::strcmp(frame_read.command, "serverclose") == 0) {
      std::snprintf(why, why_size, "%s", "closed by the collector");
      return false;
    }
    // Other commands acknowledge nothing and are passed over.
    if (std::strcmp(frame_read.command, "rsp") != 0) continue;
    if (!relp_response_ok(frame_read)) {
      std::snprintf(why, why_size, "%s", "the collector refused an event");
      return false;
    }
    sink.acked(sink.state, frame_read.txnr);
  }
  if (found < 0) {
    std::snprintf(why, why_size, "%s", "the collector's answer is not RELP");
    return false;
  }
  return true;
}

// Sends "close" under the next number without storing it, and neither waits for an answer nor
// reports a failed write.
void RelpSession::close(Connection& connection) {
  char frame_text[64];
  const std::size_t length =
      build_relp_frame(frame_text, sizeof frame_text, next_txnr(txnr_), "close", "", 0);
  char why[128];
  (void)connection.write_all(frame_text, length, why, sizeof why);
}

}  // namespace audit::forward
