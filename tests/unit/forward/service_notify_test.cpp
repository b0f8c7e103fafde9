/*
 * Checks ServiceNotifier, which sends state, status and watchdog messages to a service manager,
 * against a real datagram socket that plays the manager. A case binds a ManagerSocket, opens the
 * notifier with that socket's name and compares the datagrams that arrive with the expected text.
 * Watchdog time is passed in as a number, so pacing is tested without waiting. The last cases
 * check the status line by itself, through format_service_status.
 */
#include "forward/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace audit::forward {

namespace {

// The manager's end: a datagram socket bound to a path in a temporary
// folder, or to an abstract name.
class ManagerSocket {
 public:
  explicit ManagerSocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t length;
    if (abstract) {
      // The process id and the descriptor number keep the name apart from those of other test
      // processes and of sockets open at the same time.
      name_ = "@audit-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(fd_);
      std::memcpy(addr.sun_path, name_.data(), name_.size());
      addr.sun_path[0] = '\0';
      // An abstract name has no terminator: the bytes up to this length are the name. Passing the
      // whole structure would bind a name padded with NULs, which a sender using the short form
      // would not reach.
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    } else {
      // mkdtemp writes the chosen name into its argument, so this must be a writable array and not
      // a pointer to a literal.
      char pattern[] = "/tmp/audit-notify-XXXXXX";
      folder_ = ::mkdtemp(pattern);
      name_ = folder_ + "/notify";
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name_.c_str());
      length = sizeof addr;
    }
    // Only noted here, because a constructor cannot use ASSERT_TRUE; the test checks bound() where
    // the result matters.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  }
  ~ManagerSocket() {
    ::close(fd_);
    // Closing a socket leaves its path behind, so the folder goes with it. An abstract socket has
    // no folder, and its name ends with the socket.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  const std::string& name() const { return name_; }
  bool bound() const { return bound_; }
  // The next datagram, "" when none comes within `timeout_ms`.
  std::string receive(int timeout_ms = 1000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return "";
    char buf[2048];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  // Waits 50 ms instead of a full second, since here the expected outcome is that nothing comes.
  bool quiet() { return receive(50).empty(); }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string folder_;
  std::string name_;
};

// `size` must be from 1 to 256: it may not exceed the local buffer, and with 0 nothing is written
// and strlen would read uninitialised bytes. That case is therefore tested without this helper.
std::string status_text(const ServiceStatus& s, std::size_t size = 256) {
  char out[256];
  const std::size_t n = format_service_status(s, out, size);
  EXPECT_EQ(n, std::strlen(out));
  return std::string(out, n);
}

}  // namespace

TEST(ServiceNotify, EachMessageReachesThePathAndTheAbstractSocket) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    ManagerSocket manager(abstract);
    ASSERT_TRUE(manager.bound());
    ServiceNotifier notifier;
    notifier.open(manager.name().c_str(), nullptr, nullptr);
    ASSERT_TRUE(notifier.active());
    EXPECT_TRUE(notifier.ready("Connected, 0 events waiting, caught up"));
    EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Connected, 0 events waiting, caught up\n");
    EXPECT_TRUE(notifier.status("Outage for 3 s"));
    EXPECT_EQ(manager.receive(), "STATUS=Outage for 3 s\n");
    EXPECT_TRUE(notifier.stopping());
    EXPECT_EQ(manager.receive(), "STOPPING=1\n");
    // No watchdog asked for: no pings.
    EXPECT_EQ(notifier.watchdog(0), -1);
    EXPECT_TRUE(manager.quiet());
  }
}

TEST(ServiceNotify, AStatusStaysOneField) {
  ManagerSocket manager(false);
  ServiceNotifier notifier;
  notifier.open(manager.name().c_str(), nullptr, nullptr);
  // Newlines separate the fields of a message, so the ones inside a status become spaces.
  // Otherwise the text would announce READY=1 as a field of its own.
  EXPECT_TRUE(notifier.status("one\nREADY=1\ntwo"));
  EXPECT_EQ(manager.receive(), "STATUS=one READY=1 two\n");
  EXPECT_FALSE(notifier.status(nullptr));
  EXPECT_TRUE(manager.quiet());
}

TEST(ServiceNotify, WithoutAUsableSocketNothingIsSent) {
  // One byte longer than sun_path can hold, so the path would have to be cut to fit and would then
  // name another socket.
  const std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  const char* const cases[] = {nullptr, "", "relative/notify", "@", "/", "vsock:2:9999",
                               too_long.c_str()};
  for (const char* socket_name : cases) {
    SCOPED_TRACE(socket_name == nullptr ? "(unset)" : socket_name);
    ServiceNotifier notifier;
    // The watchdog period is valid on purpose: without a usable socket it must not start any
    // pacing, hence the interval 0 and the -1 below.
    notifier.open(socket_name, "30000000", nullptr);
    EXPECT_FALSE(notifier.active());
    EXPECT_FALSE(notifier.ready("x"));
    EXPECT_FALSE(notifier.status("x"));
    EXPECT_FALSE(notifier.stopping());
    EXPECT_EQ(notifier.watchdog_interval_ms(), 0);
    EXPECT_EQ(notifier.watchdog(0), -1);
  }
}

TEST(ServiceNotify, WatchdogIntervalIsHalfThePeriodMeantForThisProcess) {
  const std::string own = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* usec;
    const char* pid;
    long interval_ms;
  };
  // Microseconds are halved and turned into milliseconds: 30000000 gives 15000. The result is at
  // least 1, as for 1000, whose half is 0.5 ms, and at most 86400000, one day. A null pid means
  // that none was set, whereas an empty one is a value that does not match.
  const Case cases[] = {
      {"30000000", nullptr, 15000},
      {"30000000", own.c_str(), 15000},
      {"30000000", other.c_str(), 0},  // another process of the unit pings
      {"30000000", "", 0},
      {"30000000", "12x", 0},
      {"3000", nullptr, 1},            // 1.5 ms: pinged every millisecond
      {"1000", nullptr, 1},
      {"0", nullptr, 0},
      {nullptr, nullptr, 0},
      {"", nullptr, 0},
      {"-30000000", nullptr, 0},
      {" 30000000", nullptr, 0},
      {"30000000s", nullptr, 0},
      {"18446744073709551616", nullptr, 0},  // past 64 bits
      {"18446744073709551615", nullptr, 86400000},
  };
  ManagerSocket manager(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec == nullptr ? "(unset)" : c.usec) + " pid " +
                 (c.pid == nullptr ? "(unset)" : c.pid));
    ServiceNotifier notifier;
    notifier.open(manager.name().c_str(), c.usec, c.pid);
    EXPECT_TRUE(notifier.active());  // the other messages go either way
    EXPECT_EQ(notifier.watchdog_interval_ms(), c.interval_ms);
  }
}

TEST(ServiceNotify, PingsWhenDueAndSaysWhenTheNextIs) {
  ManagerSocket manager(true);
  ServiceNotifier notifier;
  notifier.open(manager.name().c_str(), "10000000", nullptr);  // pings every 5 s
  ASSERT_EQ(notifier.watchdog_interval_ms(), 5000);
  struct Step {
    long now_ms;
    bool ping;
    long next_ms;
  };
  // The return value is the time left until the next ping. After the ping at 105000, a call at
  // 105001 gives 4999. The call at 125000 is 15 s late and yet sends one ping, with the next due 5
  // s from then; missed pings are not made up.
  const Step steps[] = {{100000, true, 5000},  {101000, false, 4000}, {104999, false, 1},
                        {105000, true, 5000},  {105001, false, 4999}, {125000, true, 5000},
                        {125000, false, 5000}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now_ms);
    EXPECT_EQ(notifier.watchdog(s.now_ms), s.next_ms);
    if (s.ping)
      EXPECT_EQ(manager.receive(), "WATCHDOG=1\n");
    else
      EXPECT_TRUE(manager.quiet());
  }
}

TEST(ServiceNotify, AManagerThatDoesNotReadNeverHoldsUpTheCaller) {
  ManagerSocket manager(false);
  ServiceNotifier notifier;
  notifier.open(manager.name().c_str(), nullptr, nullptr);
  int sent = 0;
  bool refused = false;
  // Unread datagrams pile up until the socket's queue is full. The notifier must then report
  // failure; a blocking send would hang in this loop. The bound ends the test if no send is ever
  // refused.
  for (int i = 0; i < 100000 && !refused; ++i) {
    if (notifier.status("Connected, 0 events waiting, caught up"))
      ++sent;
    else
      refused = true;
  }
  EXPECT_TRUE(refused) << sent << " datagrams went without one refused";
  EXPECT_GT(sent, 0);
}

TEST(ServiceNotify, AManagerThatWentAwayIsNoFault) {
  auto manager = std::make_unique<ManagerSocket>(false);
  const std::string name = manager->name();
  ServiceNotifier notifier;
  notifier.open(name.c_str(), "2000000", nullptr);
  // Closes the socket and deletes its path while the notifier stays open, so that sending fails
  // from here on.
  manager.reset();
  EXPECT_FALSE(notifier.ready("x"));
  EXPECT_EQ(notifier.watchdog(0), 1000);  // still paced, not retried at once
  EXPECT_EQ(notifier.watchdog(10), 990);
}

TEST(ServiceNotify, ReadsTheManagersVariables) {
  ManagerSocket manager(true);
  ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "4000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  ServiceNotifier notifier;
  // The variables are removed right after this, so the checks below also show that the notifier
  // keeps what it needs from them.
  notifier.open_from_environment();
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  EXPECT_EQ(notifier.watchdog_interval_ms(), 2000);
  EXPECT_TRUE(notifier.ready("Connected, 0 events waiting, caught up"));
  EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Connected, 0 events waiting, caught up\n");

  ServiceNotifier unset;
  unset.open_from_environment();
  EXPECT_FALSE(unset.active());
}

TEST(ServiceNotify, StatusLineTellsLinkWindowAndLag) {
  struct Case {
    ServiceStatus status;
    const char* text;
  };
  // The fields are connected, outage seconds, events waiting, bytes behind and events behind. Zero
  // bytes mean caught up, whether the event count is 0 or -1. With bytes behind, -1 leaves the
  // event count out, and a count of 1 takes the singular.
  const Case cases[] = {
      {{true, 0, 0, 0, -1}, "Connected, 0 events waiting, caught up"},
      {{true, 0, 0, 0, 0}, "Connected, 0 events waiting, caught up"},
      {{true, 0, 1, 120, 1}, "Connected, 1 event waiting, 1 event (120 bytes) behind the live file"},
      {{true, 0, 12, 1, -1}, "Connected, 12 events waiting, 1 byte behind the live file"},
      {{false, 42, 256, 180360, 1503},
       "Outage for 42 s, 256 events waiting, 1503 events (180360 bytes) behind the live file"},
      {{false, 0, 0, 0, -1}, "Outage for 0 s, 0 events waiting, caught up"},
      // An unfinished last line: bytes behind, no whole event yet.
      {{true, 0, 0, 17, 0}, "Connected, 0 events waiting, 0 events (17 bytes) behind the live file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

TEST(ServiceNotify, StatusLineIsCutToItsBuffer) {
  const ServiceStatus s{false, 42, 256, 180360, 1503};
  // Twelve bytes leave room for eleven characters and the NUL, and "Outage for " is exactly
  // eleven.
  EXPECT_EQ(status_text(s, 12), "Outage for ");
  EXPECT_EQ(status_text(s, 1), "");
  char untouched = 'x';
  EXPECT_EQ(format_service_status(s, &untouched, 0), 0u);
  EXPECT_EQ(untouched, 'x');
}

}  // namespace audit::forward
