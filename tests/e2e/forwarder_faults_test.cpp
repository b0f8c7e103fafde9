// The REMOTE daemon against collectors that misbehave, played by the test on
// 127.0.0.1 (a thread that listens and follows a script per connection), and
// against local faults (the live file cut or replaced, a damaged position
// file, a position that cannot be written). Numbered events are checked for
// what arrived: nothing may be missing, and refusals must not storm.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forward/relp_frame.h"
#include "support/appliance_tree.h"
#include "support/collector.h"
#include "support/daemon_process.h"
#include "support/log_builders.h"
#include "support/test_util.h"

namespace audit::test {

namespace {

constexpr std::uint32_t alice = 0x20;
constexpr std::uint32_t gw = 0x8000010;
constexpr std::uint32_t sales = 0x4000002;
constexpr std::uint32_t feb_28_noon = 1709121600;

std::string event(int seq, std::size_t padding = 0) {
  return event_line(feb_28_noon, alice, sales, gw, 0, 1,
                    "seq-" + std::to_string(seq) + " " + std::string(padding, 'x'));
}
std::string events(int from, int to, std::size_t padding = 0) {
  std::string all;
  for (int i = from; i <= to; ++i) all += event(i, padding);
  return all;
}
std::string names() {
  return "#20\talice\n" + name_line(alice, "alice") + name_line(gw, "gw-1") + name_line(sales, "Sales");
}

// What the collector does on one connection.
enum class Act {
  READS,            // takes and counts every event (RELP: answers 200)
  STALLS_CLOSES,    // takes nothing for `stall_ms`, then closes with it all unread
  SLOW_OPEN,        // RELP: answers the open after `stall_ms`, then READS
  GARBAGE,          // RELP: opens, then answers what is not RELP
  NO_SYSLOG_OFFER,  // RELP: opens without offering syslog, then READS
};

// A collector on 127.0.0.1 run by a thread of the test.
class ScriptedCollector {
 public:
  ScriptedCollector(bool relp, std::vector<Act> acts, int stall_ms)
      : relp_(relp), acts_(std::move(acts)), stall_ms_(stall_ms) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A small receive buffer, inherited by every connection: a stall fills
    // it at once, as it does at a busy collector.
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedCollector() {
    done_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int syslog_frames() const { return syslog_frames_; }
  std::vector<int> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  Act act_of(int n) const {
    const std::size_t i = static_cast<std::size_t>(n);
    return acts_[i < acts_.size() ? i : acts_.size() - 1];
  }
  void record(const std::string& message) {
    const std::size_t at = message.find("seq-");
    if (at == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(std::stoi(message.substr(at + 4)));
  }
  void answer(int fd, std::uint32_t txnr, const std::string& text) {
    char frame[512];
    const std::size_t n =
        forward::build_relp_frame(frame, sizeof frame, txnr, "rsp", text.data(), text.size());
    (void)::send(fd, frame, n, MSG_NOSIGNAL);
  }
  void run() {
    while (!done_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const Act act = act_of(connections_++);
      serve(fd, act);
      ::close(fd);
    }
  }
  // One connection until the daemon closes it or the test ends.
  void serve(int fd, Act act) {
    if (act == Act::STALLS_CLOSES) {
      const auto end = Clock::now() + std::chrono::milliseconds(stall_ms_);
      while (!done_ && Clock::now() < end) std::this_thread::sleep_for(10ms);
      return;  // closed with unread data: the daemon's kernel sees a reset
    }
    std::string buffer;
    forward::RelpParser parser;
    bool opened = false;
    while (!done_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      if (!relp_) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (;;) {
          const std::size_t space = buffer.find(' ');
          if (space == std::string::npos) break;
          const std::size_t length = std::stoul(buffer.substr(0, space));
          if (buffer.size() < space + 1 + length) break;
          record(buffer.substr(space + 1, length));
          buffer.erase(0, space + 1 + length);
        }
        continue;
      }
      if (!parser.feed(chunk, static_cast<std::size_t>(n))) return;
      forward::RelpFrame frame;
      while (parser.next(frame) == 1) {
        const std::string command = frame.command;
        if (command == "open" && !opened) {
          opened = true;
          if (act == Act::SLOW_OPEN) std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms_));
          answer(fd, frame.txnr,
                 act == Act::NO_SYSLOG_OFFER ? "200 OK\nrelp_version=0\ncommands=eventlog"
                                             : "200 OK\nrelp_version=0\ncommands=syslog");
        } else if (command == "syslog") {
          ++syslog_frames_;
          if (act == Act::GARBAGE) {
            (void)::send(fd, "?? not relp\n", 12, MSG_NOSIGNAL);
            continue;
          }
          record(std::string(frame.data, frame.length));
          answer(fd, frame.txnr, "200 OK");
        } else if (command == "close") {
          answer(fd, frame.txnr, "200 OK");
        }
      }
    }
  }

  bool relp_;
  std::vector<Act> acts_;
  int stall_ms_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> syslog_frames_{0};
  std::mutex mutex_;
  std::vector<int> received_;
};

class ForwarderFaults : public ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    write_catalogue("en", "1;Login;Login from %1\n");
    write_day(2024, 2, 28, names());
    set_current(2024, 2, 28);
  }
  void TearDown() override {
    if (daemon_ != nullptr) daemon_->stop(SIGKILL);
    daemon_.reset();
    collector_.reset();
    ApplianceTree::TearDown();
  }
  void start_collector(bool relp, std::vector<Act> acts, int stall_ms = 0) {
    collector_ = std::make_unique<ScriptedCollector>(relp, std::move(acts), stall_ms);
  }
  // The daemon, once it has the live file open (or at once when not `wait`).
  void start_daemon(const std::string& transport, bool wait = true) {
    Process::Options options;
    if (is_root()) {
      if (system_log_ == nullptr) system_log_ = std::make_unique<SystemLog>(root() + "/dev");
      options.dev_dir = root() + "/dev";
    }
    daemon_ = std::make_unique<Process>(
        root(),
        std::vector<std::string>{AUDIT_BINARY, "REMOTE", transport + ":127.0.0.1",
                                 std::to_string(collector_->port()), "gw1"},
        options);
    if (wait) {
      ASSERT_TRUE(wait_until([&] { return daemon_->has_open(root() + "/db/audit/2024/02/28"); }, 10s));
    }
  }
  // The daemon's CPU seconds over `span` of it.
  double cpu_over(std::chrono::seconds span) {
    const long before = daemon_->cpu_ticks();
    std::this_thread::sleep_for(span);
    return static_cast<double>(daemon_->cpu_ticks() - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  void append(const std::string& text) {
    std::ofstream(root() + "/db/audit/2024/02/28", std::ios::binary | std::ios::app) << text;
  }
  // Waits until events 1 to `n` all arrived; what is missing then, with the
  // figures of what arrived on the test's output.
  int missing_after(int n, std::chrono::seconds timeout) {
    const int missing = wait_for_events(n, timeout);
    const std::vector<int> got = collector_->received();
    std::vector<int> seen(static_cast<std::size_t>(n) + 1);
    int distinct = 0;
    for (int e : got)
      if (e >= 1 && e <= n && seen[static_cast<std::size_t>(e)]++ == 0) ++distinct;
    std::printf("[ figures  ] %s: sent %d, received %zu, distinct %d, duplicated %zu, missing %d\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), n, got.size(),
                distinct, got.size() - static_cast<std::size_t>(distinct), missing);
    return missing;
  }
  int wait_for_events(int n, std::chrono::seconds timeout) {
    int missing = n;
    (void)wait_until(
        [&] {
          std::vector<bool> seen(static_cast<std::size_t>(n) + 1);
          for (int e : collector_->received())
            if (e >= 1 && e <= n) seen[static_cast<std::size_t>(e)] = true;
          missing = 0;
          for (int e = 1; e <= n; ++e) missing += seen[static_cast<std::size_t>(e)] ? 0 : 1;
          return missing == 0;
        },
        timeout);
    return missing;
  }

  std::unique_ptr<ScriptedCollector> collector_;
  std::unique_ptr<Process> daemon_;
  std::unique_ptr<SystemLog> system_log_;
};

}  // namespace

// The collector takes the connection, reads nothing while its kernel
// acknowledged what fits its buffers, then closes; the next connection
// reads. Every event arrives, also when the stall outlasts the 10 s an
// acknowledged event waits before it counts as safe.
TEST_F(ForwarderFaults, AStalledCollectorThatClosesLosesNothing) {
  for (const int stall_ms : {8000, 20000}) {
    SCOPED_TRACE(stall_ms);
    start_collector(false, {Act::STALLS_CLOSES, Act::READS}, stall_ms);
    start_daemon("tcp");
    append(events(1, 600, 300));
    std::printf("[ figures  ] a stalled collector: %.2f s of CPU in its first 5 s\n", cpu_over(5s));
    EXPECT_EQ(missing_after(600, 45s), 0);
    EXPECT_GE(collector_->connections(), 2);
    daemon_->stop(SIGKILL);
    daemon_.reset();
    system_log_.reset();
    collector_.reset();
    write_day(2024, 2, 28, names());
    std::filesystem::remove_all(root() + "/db/forward");
  }
}

// First start, no saved position: the live file's end is taken before the
// session opens, so events written while the collector takes 4 s to answer
// the open come after it.
TEST_F(ForwarderFaults, EventsWrittenWhileTheFirstSessionOpensArrive) {
  start_collector(true, {Act::SLOW_OPEN, Act::READS}, 4000);
  start_daemon("relp", false);
  // Written while the collector holds back its answer to the open.
  ASSERT_TRUE(wait_until([&] { return collector_->connections() > 0; }, 10s));
  std::this_thread::sleep_for(300ms);
  append(events(1, 20));
  EXPECT_EQ(missing_after(20, 20s), 0);
}

// A position file that cannot be read is no first start: the live day is
// read from its beginning, so what was written while the daemon was down
// arrives (with what came before, twice rather than never).
TEST_F(ForwarderFaults, ADamagedPositionFileReadsTheLiveDayFromItsStart) {
  const std::string cases[] = {"garbage\n", "1 2024/02/28 1234 5 51", ""};
  for (const std::string& damage : cases) {
    SCOPED_TRACE(::testing::PrintToString(damage));
    write_day(2024, 2, 28, names() + events(1, 10));
    start_collector(false, {Act::READS});
    std::filesystem::create_directories(root() + "/db/forward");
    ::chmod((root() + "/db/forward").c_str(), 0700);
    write_file("db/forward/tcp-127.0.0.1-" + std::to_string(collector_->port()), damage);
    start_daemon("tcp");
    EXPECT_EQ(missing_after(10, 20s), 0);
    if (is_root()) {
      EXPECT_TRUE(system_log_->wait_for("Saved position in db/forward cannot be read"));
      EXPECT_EQ(system_log_->count("No saved position"), 0);
    }
    daemon_->stop(SIGKILL);
    daemon_.reset();
    system_log_.reset();
    collector_.reset();
  }
}

// The live file cut (then written again) or replaced by a new file under its
// name: what it holds now arrives.
TEST_F(ForwarderFaults, ACutOrReplacedLiveFileIsReadFromItsStart) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "cut");
    write_day(2024, 2, 28, names());
    start_collector(false, {Act::READS});
    start_daemon("tcp");
    append(events(1, 5));
    ASSERT_EQ(missing_after(5, 20s), 0);
    if (replace) {
      write_file("db/audit/2024/02/28.new", names() + events(6, 8));
      std::filesystem::rename(root() + "/db/audit/2024/02/28.new", root() + "/db/audit/2024/02/28");
    } else {
      std::filesystem::resize_file(root() + "/db/audit/2024/02/28", 0);
      append(names() + events(6, 8));
    }
    EXPECT_EQ(missing_after(8, 20s), 0);
    if (is_root()) {
      EXPECT_TRUE(system_log_->wait_for(replace ? "Close log 2024/02/28"
                                                : "Log 2024/02/28 shrank; reading it from its start"));
    }
    daemon_->stop(SIGKILL);
    daemon_.reset();
    system_log_.reset();
    collector_.reset();
  }
}

// A position that cannot be written: the stop says so and fails.
TEST_F(ForwarderFaults, AStopWithoutASavedPositionFails) {
  start_collector(true, {Act::READS});
  const std::string name = "relp-127.0.0.1-" + std::to_string(collector_->port());
  // A folder where the position file's temporary goes: no save can succeed.
  std::filesystem::create_directories(root() + "/db/forward/" + name + ".tmp/x");
  ::chmod((root() + "/db/forward").c_str(), 0700);
  start_daemon("relp");
  append(events(1, 5));
  ASSERT_EQ(missing_after(5, 20s), 0);
  std::this_thread::sleep_for(1500ms);
  const int status = daemon_->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
  if (is_root()) {
    EXPECT_GE(system_log_->count("Cannot write position file db/forward/" + name), 1);
    EXPECT_EQ(system_log_->count("Stopped; position saved"), 0);
    EXPECT_EQ(system_log_->count("Stopped; position not saved: "), 1);
  }
}

// Collectors that accept and then refuse: the attempts thin out (the wait
// doubles) instead of coming every second, and one that does not offer
// syslog is never sent a syslog frame.
TEST_F(ForwarderFaults, RefusingCollectorsAreNotStormed) {
  for (const Act act : {Act::GARBAGE, Act::NO_SYSLOG_OFFER}) {
    SCOPED_TRACE(act == Act::GARBAGE ? "garbage" : "no syslog offer");
    start_collector(true, {act});
    start_daemon("relp");
    append(events(1, 5));
    std::printf("[ figures  ] %s: %.2f s of CPU in 16 s\n", act == Act::GARBAGE ? "garbage" : "no syslog offer",
                cpu_over(16s));
    // Attempts at 0, about 1, 3, 7 and 15 s: five at most in 16 s, where a
    // wait that began anew at each connection made sixteen.
    EXPECT_LE(collector_->connections(), 6);
    EXPECT_GE(collector_->connections(), 2);
    if (act == Act::NO_SYSLOG_OFFER) {
      EXPECT_EQ(collector_->syslog_frames(), 0);
    }
    if (is_root()) {
      EXPECT_LE(system_log_->reports().size(), 8u) << ::testing::PrintToString(system_log_->reports());
    }
    daemon_->stop(SIGKILL);
    daemon_.reset();
    system_log_.reset();
    collector_.reset();
  }
}

// Under a service manager: ready once started, a status line, watchdog
// pings as often as asked, and the stop announced.
TEST_F(ForwarderFaults, TellsTheServiceManager) {
  const std::string path = root() + "/notify";
  const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(manager, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  start_collector(false, {Act::READS});
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "1000000", 1);
  start_daemon("tcp");
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  append(events(1, 3));
  ASSERT_EQ(missing_after(3, 10s), 0);
  std::this_thread::sleep_for(3s);
  (void)daemon_->stop(SIGTERM);
  std::vector<std::string> said;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::recv(manager, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    said.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  ::close(manager);
  auto count = [&](const std::string& head) {
    int n = 0;
    for (const std::string& s : said)
      if (s.find(head) != std::string::npos) ++n;
    return n;
  };
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front().rfind("READY=1\n", 0), 0u) << said.front();
  EXPECT_GE(count("STATUS=Connected"), 1) << ::testing::PrintToString(said);
  // Half a second apart over more than three seconds.
  EXPECT_GE(count("WATCHDOG=1"), 5) << ::testing::PrintToString(said);
  EXPECT_EQ(said.back(), "STOPPING=1\n");
}

}  // namespace audit::test
