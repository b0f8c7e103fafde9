// The delivery window against a collector played on a socketpair, with a
// test clock: every wait of the window lets the collector act and then moves
// the clock on, so outages, stalls and backoffs of minutes run in
// milliseconds. Events are driven as the follow loop would: each has the
// position in front of and behind its line, and a REWIND sends the reader
// back to the safe point.
#include "forward/delivery.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/run_setup.h"
#include "forward/operations.h"
#include "forward/relp_frame.h"
#include "log/system_log.h"
#include "support/appliance_tree.h"

namespace audit::forward {

namespace {

std::vector<std::string> reports;
void capture_open(const char*, int, int) {}
void capture_write(int, const char* text) { reports.emplace_back(text); }

int count_reports(const std::string& prefix) {
  int n = 0;
  for (const std::string& r : reports)
    if (r.rfind(prefix, 0) == 0) ++n;
  return n;
}

// What the collector does with what it is sent.
enum class Behaviour {
  READS,           // takes everything, answers RELP with 200
  STALLS,          // takes nothing (RELP: opens the session, then answers nothing)
  ANSWERS_GARBAGE, // RELP: opens the session, then answers what is not RELP
  ANSWERS_500,     // RELP: opens the session, then refuses every event
  NO_SYSLOG_OFFER, // RELP: opens without offering the syslog command
};

// One collector on the far end of each connection the window makes.
struct Collector {
  bool relp = false;
  // Behaviour of the n-th connection (the last one goes on for later ones).
  std::vector<Behaviour> behaviours{Behaviour::READS};
  // The first connection closes, unread data and all, at this clock time.
  long close_first_at_ms = -1;
  // After its last byte, a reading collector closes when it sees our end.
  int fd = -1;
  int connections = 0;
  std::string buffer;
  RelpParser parser;
  std::vector<int> received;  // event numbers, in arrival order
  int syslog_frames = 0;

  Behaviour behaviour() const {
    const std::size_t i = static_cast<std::size_t>(connections - 1);
    return behaviours[i < behaviours.size() ? i : behaviours.size() - 1];
  }

  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    buffer.clear();
    parser.clear();
  }

  void answer(std::uint32_t txnr, const std::string& text) {
    char frame[512];
    const std::size_t n = build_relp_frame(frame, sizeof frame, txnr, "rsp", text.data(), text.size());
    (void)::send(fd, frame, n, MSG_NOSIGNAL);
  }

  static int number_of(const std::string& message) {
    const std::size_t at = message.find("seq-");
    return at == std::string::npos ? -1 : std::stoi(message.substr(at + 4));
  }

  // Takes what has come and answers as its behaviour says.
  void step(long now) {
    if (fd < 0) return;
    if (connections == 1 && close_first_at_ms >= 0 && now >= close_first_at_ms) {
      drop();
      close_first_at_ms = -1;
      return;
    }
    if (behaviour() == Behaviour::STALLS && !relp) return;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) {
        drop();  // our end of the stream: close in turn
        return;
      }
      if (n < 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    while (relp && !buffer.empty()) {
      const std::size_t take = buffer.size() < 4096 ? buffer.size() : 4096;
      ASSERT_TRUE(parser.feed(buffer.data(), take));
      buffer.erase(0, take);
      RelpFrame frame;
      while (parser.next(frame) == 1) {
        const std::string command = frame.command;
        const std::string data(frame.data, frame.length);
        if (command == "open") {
          if (behaviour() == Behaviour::NO_SYSLOG_OFFER)
            answer(frame.txnr, "200 OK\nrelp_version=0\ncommands=");
          else
            answer(frame.txnr, "200 OK\nrelp_version=0\nrelp_software=test\ncommands=syslog");
        } else if (command == "syslog") {
          ++syslog_frames;
          if (behaviour() == Behaviour::STALLS) {
            continue;
          } else if (behaviour() == Behaviour::ANSWERS_GARBAGE) {
            (void)::send(fd, "?? nonsense\n", 12, MSG_NOSIGNAL);
          } else if (behaviour() == Behaviour::ANSWERS_500) {
            answer(frame.txnr, "500 not now");
          } else {
            received.push_back(number_of(data));
            answer(frame.txnr, "200 OK");
          }
        } else if (command == "close") {
          answer(frame.txnr, "200 OK");
        }
      }
    }
    if (relp) return;
    // Octet counting: "LENGTH SP MESSAGE".
    for (;;) {
      const std::size_t space = buffer.find(' ');
      if (space == std::string::npos) return;
      const std::size_t length = std::stoul(buffer.substr(0, space));
      if (buffer.size() < space + 1 + length) return;
      received.push_back(number_of(buffer.substr(space + 1, length)));
      buffer.erase(0, space + 1 + length);
    }
  }
};

// Time moves only in waits, and each wait lets the collector act first.
class TestClock final : public Clock {
 public:
  explicit TestClock(Collector& collector) : collector_(collector) {}
  long now_ms() override { return now_; }
  int wait(int fd, short events, int timeout_ms, const Stop& stop) override {
    long waited = 0;
    for (;;) {
      if (stop_at_ >= 0 && now_ >= stop_at_) stop_flag_ = 1;
      if (stop.requested()) return -1;
      collector_.step(now_);
      if (fd >= 0) {
        pollfd p{fd, events, 0};
        if (::poll(&p, 1, 0) > 0) return 1;
      }
      if (waited >= timeout_ms) return 0;
      const long step = timeout_ms - waited < 10 ? timeout_ms - waited : 10;
      now_ += step;
      waited += step;
    }
  }
  long now_ = 1000000;
  // From this time on, the stop handed out by stop() is requested.
  long stop_at_ = -1;
  [[nodiscard]] Stop stop() const { return Stop(&stop_flag_); }

 private:
  volatile std::sig_atomic_t stop_flag_ = 0;
  Collector& collector_;
};

OpenResult socketpair_connector(void* state, Connection& connection, const Destination&,
                                char*, std::size_t) {
  auto& collector = *static_cast<Collector*>(state);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
    return OpenResult::FAILED;
  collector.drop();
  collector.fd = ends[1];
  ++collector.connections;
  connection.adopt(ends[0]);
  return OpenResult::OK;
}

// The position behind event `n` of a day whose lines are all events.
log::ReadPosition position_after(int n) {
  log::ReadPosition p;
  std::memcpy(p.day, "2024/02/28", 11);
  p.offset = static_cast<std::uint64_t>(n) * 100;
  p.lines = static_cast<std::uint64_t>(n);
  p.line_hash = static_cast<std::uint64_t>(n);
  return p;
}
int event_at(const log::ReadPosition& p) { return static_cast<int>(p.lines); }

std::string message_of(int n) {
  // About 330 bytes, as a busy appliance's events.
  return "<110>1 2024-02-28T12:00:00Z gw1 AUDIT - - - alice: Login \"gw-1\" in \"Sales\". " +
         std::string(230, 'x') + " seq-" + std::to_string(n);
}

struct Outcome {
  int missing = 0;
  int duplicated = 0;
  int rewinds = 0;
  int largest_safe_point = 0;  // the highest event the safe point ever passed
  int largest_unsafe_saved = 0;
};

class DeliveryTest : public test::ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    reports.clear();
    log::system_log_sink = {capture_open, capture_write};
  }
  void TearDown() override {
    log::system_log_sink = log::real_system_log;
    ApplianceTree::TearDown();
  }

  Destination destination(bool relp) {
    Destination d;
    EXPECT_TRUE(parse_destination(relp ? "relp:127.0.0.1" : "tcp:127.0.0.1", "0", d));
    return d;
  }

  // Sends events 1 to `n` as the follow loop would, going back on REWIND;
  // idles a second at a time afterwards for `idle_seconds`.
  Outcome drive(Delivery& delivery, TestClock& clock, Collector& collector, int n,
                int idle_seconds) {
    Outcome o;
    int next = 1;
    while (next <= n) {
      const SendResult r = delivery.send(message_of(next).c_str(), message_of(next).size(),
                                         position_after(next - 1), position_after(next));
      EXPECT_NE(r, SendResult::STOPPING);
      if (r == SendResult::STOPPING) break;
      if (r == SendResult::REWIND) {
        ++o.rewinds;
        next = delivery.has_safe_point() ? event_at(delivery.safe_point()) + 1 : 1;
        continue;
      }
      ++next;
    }
    for (int i = 0; i < idle_seconds; ++i) {
      const SendResult r = delivery.idle(position_after(n));
      if (r == SendResult::REWIND) {
        ++o.rewinds;
        for (int k = event_at(delivery.safe_point()) + 1; k <= n; ++k)
          EXPECT_EQ(delivery.send(message_of(k).c_str(), message_of(k).size(),
                                  position_after(k - 1), position_after(k)),
                    SendResult::SENT);
      }
      (void)clock.wait(-1, 0, 1000, Stop());
    }
    std::map<int, int> seen;
    for (int e : collector.received) ++seen[e];
    for (int e = 1; e <= n; ++e) {
      if (seen[e] == 0) ++o.missing;
      if (seen[e] > 1) o.duplicated += seen[e] - 1;
    }
    return o;
  }
};

}  // namespace

// A collector that takes the connection and then reads nothing: the kernel
// on its side may have acknowledged much of what it holds unread when it
// closes. Nothing sent before the close may be counted as delivered.
TEST_F(DeliveryTest, AStalledCollectorThatClosesLosesNothing) {
  struct Case {
    const char* name;
    bool relp;
    long stall_ms;
    int events;
  };
  const Case cases[] = {
      {"tcp, 8 s", false, 8000, 600},
      {"tcp, 25 s: longer than the 10 s an acknowledged event is kept", false, 25000, 600},
      {"tcp, 3 s, 3000 events", false, 3000, 3000},
      {"relp, 8 s", true, 8000, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    Collector collector;
    collector.relp = c.relp;
    collector.behaviours = {Behaviour::STALLS, Behaviour::READS};
    TestClock clock(collector);
    collector.close_first_at_ms = clock.now_ + c.stall_ms;
    Delivery delivery(destination(c.relp), clock, Stop());
    delivery.set_connector({socketpair_connector, &collector});
    const Outcome o = drive(delivery, clock, collector, c.events, 15);
    EXPECT_EQ(o.missing, 0);
    EXPECT_GE(o.rewinds, 1);
    EXPECT_EQ(collector.connections, 2);
    // Everything is safe at last, and the safe point is the end.
    EXPECT_EQ(event_at(delivery.safe_point()), c.events);
  }
}

// While a session breaks or is refused before the collector took anything,
// every attempt is a failure: the waits between them double.
TEST_F(DeliveryTest, ASessionRefusedBeforeItsFirstAcknowledgementBacksOff) {
  struct Case {
    const char* name;
    Behaviour behaviour;
  };
  const Case cases[] = {
      {"answers garbage", Behaviour::ANSWERS_GARBAGE},
      {"answers 500", Behaviour::ANSWERS_500},
      {"offers no syslog command", Behaviour::NO_SYSLOG_OFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    Collector collector;
    collector.relp = true;
    collector.behaviours = {c.behaviour};
    TestClock clock(collector);
    // One event waits to be sent for two minutes of the test clock.
    clock.stop_at_ = clock.now_ + 120000;
    Delivery delivery(destination(true), clock, clock.stop());
    delivery.set_connector({socketpair_connector, &collector});
    int rewinds = 0;
    for (int next = 1;;) {
      SendResult r = delivery.send(message_of(next).c_str(), message_of(next).size(),
                                   position_after(next - 1), position_after(next));
      if (r == SendResult::SENT) {
        // The answer comes while the reader waits at the end of the file.
        (void)clock.wait(-1, 0, 1000, clock.stop());
        r = delivery.idle(position_after(next));
        if (r == SendResult::SENT) ++next;
      }
      if (r == SendResult::STOPPING) break;
      if (r == SendResult::REWIND) {
        ++rewinds;
        EXPECT_EQ(event_at(delivery.safe_point()), 0) << "nothing was ever acknowledged";
        next = 1;
      }
    }
    if (c.behaviour != Behaviour::NO_SYSLOG_OFFER) {
      EXPECT_GE(rewinds, 3);
    }
    // 1, 2, 4, 8, 16, 32, 60 s give at most nine attempts in two minutes;
    // a wait that began anew at each attempt gave more than a hundred.
    EXPECT_LE(collector.connections, 9);
    EXPECT_GE(collector.connections, 4);
    if (c.behaviour == Behaviour::NO_SYSLOG_OFFER) {
      EXPECT_EQ(collector.syslog_frames, 0);
    }
    EXPECT_TRUE(collector.received.empty());
    EXPECT_LE(reports.size(), 3u) << ::testing::PrintToString(reports);
  }
}

// A collector that came back and takes events ends the outage: the wait
// starts again from its shortest at the next break.
TEST_F(DeliveryTest, AnAcknowledgedSessionEndsTheBackoff) {
  for (const bool relp : {false, true}) {
    SCOPED_TRACE(relp ? "relp" : "tcp");
    reports.clear();
    Collector collector;
    collector.relp = relp;
    TestClock clock(collector);
    collector.close_first_at_ms = clock.now_ + 20000;
    Delivery delivery(destination(relp), clock, Stop());
    delivery.set_connector({socketpair_connector, &collector});
    for (int i = 1; i <= 30; ++i) {
      const SendResult r = delivery.send(message_of(i).c_str(), message_of(i).size(),
                                         position_after(i - 1), position_after(i));
      if (r == SendResult::REWIND) {
        i = event_at(delivery.safe_point());
        continue;
      }
      (void)delivery.idle(position_after(i));
      (void)clock.wait(-1, 0, 1000, Stop());
    }
    EXPECT_EQ(collector.connections, 2);
    EXPECT_EQ(count_reports("Connection to tcp:") + count_reports("Connection to relp:"), 2)
        << ::testing::PrintToString(reports);
    EXPECT_EQ(count_reports("Connection to " + std::string(relp ? "relp" : "tcp") +
                            ":127.0.0.1:" + (relp ? "2514" : "514") + " back after "),
              1);
  }
}

// The end: a collector that closes once it has read our end of the stream
// has everything; one that does not may have lost what came last.
TEST_F(DeliveryTest, TheEndSavesOnlyWhatIsSafe) {
  struct Case {
    const char* name;
    bool relp;
    Behaviour behaviour;
    int saved_event;  // where the saved position stands
  };
  const Case cases[] = {
      {"tcp, the collector closes after our end", false, Behaviour::READS, 40},
      {"tcp, the collector never reads", false, Behaviour::STALLS, 0},
      {"relp, every event answered", true, Behaviour::READS, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    Collector collector;
    collector.relp = c.relp;
    collector.behaviours = {c.behaviour};
    TestClock clock(collector);
    Delivery delivery(destination(c.relp), clock, Stop());
    delivery.set_connector({socketpair_connector, &collector});
    PositionLoad load;
    log::ReadPosition loaded;
    char why[256];
    const std::string folder = std::string("db/forward-") + (c.relp ? "relp-" : "tcp-") +
                               std::to_string(c.saved_event);
    ASSERT_TRUE(delivery.open_position(folder.c_str(), why, sizeof why, load, loaded)) << why;
    EXPECT_EQ(load, PositionLoad::NONE);
    for (int i = 1; i <= 40; ++i)
      ASSERT_EQ(delivery.send(message_of(i).c_str(), message_of(i).size(), position_after(i - 1),
                              position_after(i)),
                SendResult::SENT);
    EXPECT_TRUE(delivery.finish(position_after(40)));
    EXPECT_EQ(count_reports("Stopped; position saved"), 1);
    Delivery again(destination(c.relp), clock, Stop());
    ASSERT_TRUE(again.open_position(folder.c_str(), why, sizeof why, load, loaded)) << why;
    ASSERT_EQ(load, PositionLoad::LOADED);
    EXPECT_EQ(event_at(loaded), c.saved_event);
  }
}

// A position that cannot be written is said each time, and the end says it
// is not saved and fails, rather than telling a restart a wrong story.
TEST_F(DeliveryTest, ASaveThatFailedIsNeverReportedAsSaved) {
  Collector collector;
  collector.relp = true;
  TestClock clock(collector);
  Delivery delivery(destination(true), clock, Stop());
  delivery.set_connector({socketpair_connector, &collector});
  PositionLoad load;
  log::ReadPosition loaded;
  char why[256];
  ASSERT_TRUE(delivery.open_position("db/forward", why, sizeof why, load, loaded)) << why;
  // A folder where the temporary file goes: no write can succeed.
  ASSERT_EQ(::mkdir("db/forward/relp-127.0.0.1-2514.tmp", 0700), 0);
  ASSERT_EQ(::mkdir("db/forward/relp-127.0.0.1-2514.tmp/x", 0700), 0);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(delivery.send(message_of(i).c_str(), message_of(i).size(), position_after(i - 1),
                            position_after(i)),
              SendResult::SENT);
    (void)delivery.idle(position_after(i));
    (void)clock.wait(-1, 0, 1000, Stop());
  }
  EXPECT_GE(count_reports("Cannot write position file db/forward/relp-127.0.0.1-2514"), 1);
  EXPECT_FALSE(delivery.finish(position_after(5)));
  EXPECT_EQ(count_reports("Stopped; position saved"), 0);
  EXPECT_EQ(count_reports("Stopped; position not saved: "), 1) << ::testing::PrintToString(reports);
}


// The summary in the system log comes at most every 10 minutes, and only
// when something moved since the last one.
TEST_F(DeliveryTest, TheSummaryComesOnlyWhenSomethingChanged) {
  Collector collector;
  collector.relp = true;
  TestClock clock(collector);
  Delivery delivery(destination(true), clock, Stop());
  delivery.set_connector({socketpair_connector, &collector});
  Operations operations;
  const long start = clock.now_;
  operations.start(false, start);
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(delivery.send(message_of(i).c_str(), message_of(i).size(), position_after(i - 1),
                            position_after(i)),
              SendResult::SENT);
  // The batch goes out at the first idle second, the answers come by the next.
  for (int second = 0; second < 2; ++second) {
    (void)delivery.idle(position_after(3));
    (void)clock.wait(-1, 0, 1000, Stop());
  }
  (void)delivery.idle(position_after(3));
  operations.tick(delivery, position_after(3), start + summary_every_ms - 1);
  EXPECT_EQ(count_reports("In the last "), 0) << "not before ten minutes";
  operations.tick(delivery, position_after(3), start + summary_every_ms);
  ASSERT_EQ(count_reports("In the last "), 1);
  EXPECT_EQ(reports.back().rfind("In the last 10 min: 3 events sent, 3 acknowledged, 0 resent, 0 breaks; ", 0), 0u)
      << reports.back();
  operations.tick(delivery, position_after(3), start + 2 * summary_every_ms);
  EXPECT_EQ(count_reports("In the last "), 1) << "nothing changed";
}

}  // namespace audit::forward
