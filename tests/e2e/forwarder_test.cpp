// The REMOTE daemon end to end: the built binary follows a temporary
// appliance tree and sends to a UDP socket (or a real rsyslogd) on
// 127.0.0.1. Every daemon is ended with SIGTERM by the test that started it.
// Where the test runs as root, the daemon gets a private mount namespace in
// which /dev/log is a socket of the test, so its system-log reports can be
// read; a private network namespace (loopback down) makes every send fail.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/appliance_tree.h"
#include "support/log_builders.h"

namespace audit::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t alice = 0x20;
constexpr std::uint32_t bob = 0x21;
constexpr std::uint32_t gw = 0x8000010;
constexpr std::uint32_t sales = 0x4000002;
constexpr std::uint32_t march_first_noon = 1709294400;  // 2024-03-01 12:00:00 UTC
const std::string bom = "\xef\xbb\xbf";

const char* const catalogue =
    "1;Login;Login from %1\n"
    "4;Logged in;%1 logged in\n"
    "7;Note\n"
    "9;Saved;Configuration saved\n";

std::string header(std::uint32_t time, const std::string& host = "gw1",
                   const std::string& priority = "110") {
  const std::time_t t = time;
  std::tm parts;
  gmtime_r(&t, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%FT%TZ", &parts);
  return "<" + priority + ">1 " + stamp + " " + host + " AUDIT - - - " + bom;
}

// A UDP socket on 127.0.0.1; port 0 takes a free one.
class UdpCollector {
 public:
  explicit UdpCollector(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpCollector() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  bool receive(std::string& datagram, std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    datagram.assign(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Every datagram until `quiet` passes without one.
  std::vector<std::string> receive_all(std::chrono::milliseconds quiet = 1500ms) {
    std::vector<std::string> all;
    std::string d;
    while (receive(d, quiet)) all.push_back(d);
    return all;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t free_udp_port() { return UdpCollector().port(); }

// The socket that stands for /dev/log inside the daemon's mount namespace.
class SystemLog {
 public:
  explicit SystemLog(const std::string& dev_dir) {
    std::filesystem::create_directories(dev_dir);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/log", dev_dir.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~SystemLog() { ::close(fd_); }
  // The reports so far, without the syslog(3) prefix; each must be LOG_LOCAL7
  // at LOG_INFO (<190>) under "ZUROZO".
  const std::vector<std::string>& reports() {
    char buf[2048];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      const std::string m(buf, static_cast<std::size_t>(n));
      EXPECT_EQ(m.rfind("<190>", 0), 0u) << m;
      const std::size_t at = m.find("ZUROZO: ");
      EXPECT_NE(at, std::string::npos) << m;
      if (at != std::string::npos) reports_.push_back(m.substr(at + 8));
    }
    return reports_;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const std::string& r : reports())
      if (r.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  bool wait_for(const std::string& prefix, std::chrono::seconds timeout = 10s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (count(prefix) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::vector<std::string> reports_;
};

bool is_root() { return ::geteuid() == 0; }

// A background process, ended with SIGTERM (SIGKILL after 5 s) when the
// test is done with it.
class Process {
 public:
  struct Options {
    std::string dev_dir;          // bind-mounted on /dev in a private mount namespace
    bool private_network = false; // a fresh network namespace: loopback down
    std::string stderr_path;      // standard error appended here; /dev/null when empty
  };
  Process(const std::string& dir, const std::vector<std::string>& argv, const Options& options) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (!options.stderr_path.empty()) {
      const int err_fd = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err_fd >= 0) ::dup2(err_fd, 2);
    }
    int flags = 0;
    if (!options.dev_dir.empty()) flags |= CLONE_NEWNS;
    if (options.private_network) flags |= CLONE_NEWNET;
    if (flags != 0 && ::unshare(flags) != 0) ::_exit(125);
    if (!options.dev_dir.empty()) {
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(124);
      if (::mount(options.dev_dir.c_str(), "/dev", nullptr, MS_BIND, nullptr) != 0) ::_exit(123);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::setenv("TZ", "UTC", 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      status_ = status;
    }
    return !ended_;
  }
  // Ends the process; its wait status.
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0 || !running()) return status_;
    ::kill(pid_, signal);
    const auto end = Clock::now() + 5s;
    while (running() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      ended_ = true;
    }
    return status_;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Whether the process holds `path` open.
  bool has_open(const std::string& path) {
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(fd.path(), ignored) == path) return true;
    }
    return false;
  }
  // Whether the process is in a sleep (clock_nanosleep, as sleep(3) calls it).
  bool asleep() {
    std::ifstream syscall("/proc/" + std::to_string(pid_) + "/syscall");
    std::string number;
    return syscall >> number && number == "230";
  }
  // User plus system CPU time in clock ticks, from /proc/PID/stat.
  long cpu_ticks() {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// Ip OutNoRoutes in the network namespace of `pid`.
long out_no_routes(pid_t pid) {
  std::ifstream snmp("/proc/" + std::to_string(pid) + "/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind("Ip:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "OutNoRoutes") return std::stol(value);
  }
  return -1;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class ForwarderDaemon : public ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    write_catalogue("en", catalogue);
  }
  void TearDown() override {
    // The daemon writes nothing on its own; under the sanitizers a report
    // would land here.
    EXPECT_EQ(read_file("daemon-stderr.txt"), "");
    ApplianceTree::TearDown();
  }

  std::unique_ptr<Process> start(const std::vector<std::string>& remote_args,
                                 Process::Options options = {}) {
    std::vector<std::string> argv = {AUDIT_BINARY, "REMOTE"};
    argv.insert(argv.end(), remote_args.begin(), remote_args.end());
    options.stderr_path = root() + "/daemon-stderr.txt";
    return std::make_unique<Process>(root(), argv, options);
  }
  std::string day_path(const std::string& day) const { return root() + "/db/audit/" + day; }
  void append(const std::string& day, const std::string& text) {
    std::ofstream(day_path(day), std::ios::binary | std::ios::app) << text;
  }
  // The daemon found no link at its first attempt and waits for one.
  void wait_waiting(Process& daemon) {
    ASSERT_TRUE(wait_until([&] { return daemon.asleep(); }, 10s)) << "the daemon never waited";
  }
  // The daemon has opened the file and positioned itself in it.
  void wait_reading(Process& daemon, const std::string& day) {
    ASSERT_TRUE(wait_until([&] { return daemon.has_open(day_path(day)); }, 10s))
        << "the daemon never opened " << day;
    std::this_thread::sleep_for(300ms);
  }
  static std::string names() {
    return name_line(alice, "alice") + name_line(gw, "gw-1") + name_line(sales, "Sales");
  }
  static std::string event(std::uint32_t user, int code, const std::string& text,
                           std::uint32_t time = march_first_noon) {
    return event_line(time, user, sales, gw, 0, code, text);
  }
};

}  // namespace

TEST_F(ForwarderDaemon, SendsEachEventAsOneRfc5424Datagram) {
  UdpCollector collector;
  // Started before the link exists: the file is then read from its start.
  auto daemon = start({"127.0.0.1", collector.port_text(), "gw1"});
  wait_waiting(*daemon);
  write_day(2024, 3, 1,
            names() + event(alice, 1, "10.0.0.1") +
                event(alice, 4, "bob", march_first_noon + 61) +  // last field, then template text
                event(0, 9, "") +                                // user 0: never sent
                event(alice, 300, "no entry") +                  // no catalogue entry
                event(alice, 0, "Backup\tDone") + event(alice, 0, "Backup") +
                event(alice, 0, "Backup\t") + event(alice, 0, "Empty\t\t") +
                event(alice, 7, "raw\ttext") +
                event(bob, 9, "", march_first_noon + 3600));
  set_current(2024, 3, 1);
  const std::vector<std::string> got = collector.receive_all();
  const std::string tail = "\"gw-1\" in \"Sales\". ";
  EXPECT_EQ(got, (std::vector<std::string>{
                     header(march_first_noon) + "alice: Login " + tail + "Login from 10.0.0.1",
                     header(march_first_noon + 61) + "alice: Logged in " + tail + "bob logged in",
                     header(march_first_noon) + "alice: Backup " + tail + "Done",
                     header(march_first_noon) + "alice: Empty " + tail,
                     header(march_first_noon) + "alice: Note " + tail + "raw\ttext",
                     header(march_first_noon + 3600) + ": Saved " + tail + "Configuration saved",
                 }));
  EXPECT_TRUE(daemon->running());
  const int status = daemon->stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(ForwarderDaemon, HeaderTakesPriorityAndHostNameAsGiven) {
  struct Case {
    std::vector<std::string> extra;  // host name and priority arguments
    std::string host, priority;
  };
  const Case cases[] = {
      {{"gw1", "134"}, "gw1", "134"},
      {{"gw1", ""}, "gw1", "110"},
      {{""}, "-", "110"},
      {{"g%Fw%%", "1%d"}, "g%Fw%%", "1%d"},
  };
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.priority);
    UdpCollector collector;
    std::vector<std::string> args = {"127.0.0.1", collector.port_text()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto daemon = start(args);
    wait_reading(*daemon, "2024/03/01");
    append("2024/03/01", event(alice, 9, ""));
    std::string got;
    ASSERT_TRUE(collector.receive(got));
    EXPECT_EQ(got, header(march_first_noon, c.host, c.priority) +
                       "alice: Saved \"gw-1\" in \"Sales\". Configuration saved");
  }
}

TEST_F(ForwarderDaemon, StartsAtTheEndKnowingTheNamesWrittenBefore) {
  UdpCollector collector;
  write_day(2024, 3, 1, names() + event(alice, 9, "") + event(alice, 1, "old"));
  set_current(2024, 3, 1);
  auto daemon = start({"127.0.0.1", collector.port_text(), "gw1"});
  wait_reading(*daemon, "2024/03/01");
  append("2024/03/01", event(alice, 1, "10.0.0.9"));
  EXPECT_EQ(collector.receive_all(),
            (std::vector<std::string>{header(march_first_noon) +
                                      "alice: Login \"gw-1\" in \"Sales\". Login from 10.0.0.9"}));
}

TEST_F(ForwarderDaemon, AppendedLinesAndAnUnfinishedOneArriveWhole) {
  UdpCollector collector;
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  auto daemon = start({"127.0.0.1", collector.port_text(), "gw1"});
  wait_reading(*daemon, "2024/03/01");
  const std::string line = event(alice, 1, "10.0.0.77");
  append("2024/03/01", line.substr(0, line.size() - 4));
  std::string got;
  EXPECT_FALSE(collector.receive(got, 2500ms)) << got;
  append("2024/03/01", line.substr(line.size() - 4));
  ASSERT_TRUE(collector.receive(got, 3s));
  EXPECT_EQ(got, header(march_first_noon) + "alice: Login \"gw-1\" in \"Sales\". Login from 10.0.0.77");
}

TEST_F(ForwarderDaemon, BurstOfTwelveArrivesAsFourFiveAndThree) {
  UdpCollector collector;
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  auto daemon = start({"127.0.0.1", collector.port_text(), "gw1"});
  wait_reading(*daemon, "2024/03/01");
  std::string burst;
  for (int i = 1; i <= 12; ++i) burst += event(alice, 1, std::to_string(i));
  append("2024/03/01", burst);
  std::vector<Clock::time_point> arrivals;
  std::string got;
  for (int i = 1; i <= 12 && collector.receive(got, 5s); ++i) {
    arrivals.push_back(Clock::now());
    EXPECT_NE(got.find("Login from " + std::to_string(i)), std::string::npos) << got;
  }
  ASSERT_EQ(arrivals.size(), 12u);
  std::string shape = "e";
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    shape += arrivals[i] - arrivals[i - 1] > 600ms ? "|e" : "e";
  EXPECT_EQ(shape, "eeee|eeeee|eee");
}

TEST_F(ForwarderDaemon, WaitsForAMissingLinkAndReadsTheFileFromItsStart) {
  if (!is_root()) GTEST_SKIP() << "reading the daemon's system log needs a mount namespace (root)";
  SystemLog system_log(root() + "/dev");
  UdpCollector collector;
  auto daemon = start({"127.0.0.1", collector.port_text(), "gw1"}, {root() + "/dev", false, ""});
  ASSERT_TRUE(system_log.wait_for("Started remote syslog forwarder"));
  wait_waiting(*daemon);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(system_log.count("Reading log"), 0);
  write_day(2024, 3, 1, names() + event(alice, 1, "first"));
  set_current(2024, 3, 1);
  std::string got;
  ASSERT_TRUE(collector.receive(got, 4s));
  EXPECT_EQ(got, header(march_first_noon) + "alice: Login \"gw-1\" in \"Sales\". Login from first");
  EXPECT_EQ(system_log.reports(),
            (std::vector<std::string>{"Started remote syslog forwarder => 127.0.0.1:" +
                                          collector.port_text(),
                                      "Reading log 2024/03/01"}));
}

TEST_F(ForwarderDaemon, IgnoresTheQuietSignalsAndEndsOnTerm) {
  UdpCollector collector;
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  auto daemon = start({"127.0.0.1", collector.port_text(), "gw1"});
  wait_reading(*daemon, "2024/03/01");
  for (int sig : {SIGINT, SIGPIPE, SIGUSR1, SIGUSR2}) daemon->signal(sig);
  append("2024/03/01", event(alice, 9, ""));
  std::string got;
  EXPECT_TRUE(collector.receive(got));
  EXPECT_TRUE(daemon->running());
  const int status = daemon->stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(ForwarderDaemon, KeepsRunningWithoutACollector) {
  const std::uint16_t port = free_udp_port();  // nothing listens there
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  auto daemon = start({"127.0.0.1", std::to_string(port), "gw1"});
  wait_reading(*daemon, "2024/03/01");
  append("2024/03/01", event(alice, 1, "lost 1") + event(alice, 1, "lost 2"));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(daemon->running());
  UdpCollector collector(port);
  append("2024/03/01", event(alice, 1, "found"));
  std::string got;
  ASSERT_TRUE(collector.receive(got));
  EXPECT_NE(got.find("Login from found"), std::string::npos);
}

TEST_F(ForwarderDaemon, NoRouteGivesOneResetAndOneResendPerEvent) {
  if (!is_root()) GTEST_SKIP() << "a private network namespace needs root";
  SystemLog system_log(root() + "/dev");
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  Process::Options options{root() + "/dev", true, ""};
  auto daemon = start({"127.0.0.1", "514", "gw1"}, options);
  wait_reading(*daemon, "2024/03/01");
  const long before = out_no_routes(daemon->pid());
  append("2024/03/01", event(alice, 1, "a") + event(alice, 1, "b") + event(alice, 1, "c"));
  ASSERT_TRUE(wait_until([&] { return system_log.count("Reset remote") >= 3; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(system_log.count("Reset remote syslog connection: Network is unreachable"), 3);
  EXPECT_EQ(system_log.count("Reset remote"), 3);
  EXPECT_EQ(out_no_routes(daemon->pid()) - before, 6) << "each event: a send and one resend";
  EXPECT_TRUE(daemon->running());
}

TEST_F(ForwarderDaemon, UnusableArgumentsEndWithStatusOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"REMOTE"},
      {"REMOTE", "10.0.0.5"},
      {"REMOTE", "10.0.0.5", "514"},
      {"REMOTE", "localhost", "514", "gw1"},       // names are never resolved
      {"REMOTE", "collector.example", "514", "gw1"},
      {"REMOTE", "10.0.0.300", "514", "gw1"},
  };
  for (const auto& args : cases) {
    std::string trace;
    for (const std::string& a : args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    const RunResult r = run_tool(args, "", 10);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ForwarderDaemon, RealCollectorParsesEveryFieldOfEveryEvent) {
  const char* rsyslogd = "/usr/sbin/rsyslogd";
  if (::access(rsyslogd, X_OK) != 0)
    GTEST_SKIP() << "rsyslogd is not installed (scripts/install-deps installs rsyslog)";
  const std::uint16_t port = free_udp_port();
  const std::string received = root() + "/received.txt";
  std::filesystem::create_directories(root() + "/rsyslog");
  write_file("rsyslog.conf",
             "global(workDirectory=\"" + root() + "/rsyslog\")\n"
             "module(load=\"imudp\")\n"
             "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(port) + "\")\n"
             "template(name=\"fields\" type=\"list\") {\n"
             "  property(name=\"pri\") constant(value=\"|\")\n"
             "  property(name=\"protocol-version\") constant(value=\"|\")\n"
             "  property(name=\"timereported\" dateFormat=\"rfc3339\") constant(value=\"|\")\n"
             "  property(name=\"hostname\") constant(value=\"|\")\n"
             "  property(name=\"app-name\") constant(value=\"|\")\n"
             "  property(name=\"procid\") constant(value=\"|\")\n"
             "  property(name=\"msgid\") constant(value=\"|\")\n"
             "  property(name=\"structured-data\") constant(value=\"|\")\n"
             "  property(name=\"msg\") constant(value=\"\\n\")\n"
             "}\n"
             "*.* action(type=\"omfile\" file=\"" + received + "\" template=\"fields\")\n");
  const auto start_collector = [&] {
    return std::make_unique<Process>(
        root(),
        std::vector<std::string>{rsyslogd, "-n", "-f", root() + "/rsyslog.conf", "-i",
                                 root() + "/rsyslog/rsyslogd.pid"},
        Process::Options{});
  };
  const auto listening = [&] {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream udp("/proc/net/udp");
    std::string line;
    while (std::getline(udp, line))
      if (line.find(local) != std::string::npos) return true;
    return false;
  };
  const auto lines_received = [&] {
    std::ifstream in(received);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  auto collector = start_collector();
  ASSERT_TRUE(wait_until(listening, 10s)) << "rsyslogd did not listen on " << port;

  // Written in bursts of seven, a burst every 300 ms, before and after start.
  constexpr int total = 70;
  std::string first_half;
  for (int i = 0; i < total / 2; ++i)
    first_half += event(alice, 1, "10.0.0." + std::to_string(i), march_first_noon + i);
  write_day(2024, 3, 1, names() + first_half);
  auto daemon = start({"127.0.0.1", std::to_string(port), "gw1", "134"});
  wait_waiting(*daemon);
  set_current(2024, 3, 1);
  for (int i = total / 2; i < total; i += 7) {
    std::string burst;
    for (int j = i; j < i + 7; ++j)
      burst += event(alice, 1, "10.0.0." + std::to_string(j), march_first_noon + j);
    append("2024/03/01", burst);
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(wait_until([&] { return lines_received().size() >= total; }, 30s))
      << lines_received().size() << " of " << total << " received";
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> lines = lines_received();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) {
    SCOPED_TRACE(i);
    char stamp[32];
    const std::time_t t = march_first_noon + i;
    std::tm parts;
    gmtime_r(&t, &parts);
    std::strftime(stamp, sizeof stamp, "%FT%TZ", &parts);
    EXPECT_EQ(lines[static_cast<std::size_t>(i)],
              "134|1|" + std::string(stamp) + "|gw1|AUDIT|-|-|-|" + bom +
                  "alice: Login \"gw-1\" in \"Sales\". Login from 10.0.0." + std::to_string(i));
  }
  std::fprintf(stderr, "[ figures  ] real collector: %zu received of %d written\n", lines.size(),
               total);
  EXPECT_TRUE(daemon->running());
}

// Waits for the once-a-minute look at the link: labelled "slow" in CTest.
TEST_F(ForwarderDaemon, MovesToTheNewDayFileWithinAMinute) {
  UdpCollector collector;
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  auto daemon = start({"127.0.0.1", collector.port_text(), "gw1"});
  wait_reading(*daemon, "2024/03/01");
  append("2024/03/01", event(alice, 1, "day one"));
  std::string got;
  ASSERT_TRUE(collector.receive(got));
  const auto moved = Clock::now();
  write_day(2024, 3, 2,
            event(alice, 1, "day two") + name_line(alice, "alicia") + event(alice, 1, "again"));
  set_current(2024, 3, 2);
  ASSERT_TRUE(collector.receive(got, 75s)) << "no switch within the minute";
  EXPECT_LT(Clock::now() - moved, 65s);
  // A fresh name table: the names of day one are gone.
  EXPECT_EQ(got, header(march_first_noon) + ": Login \"\" in \"\". Login from day two");
  ASSERT_TRUE(collector.receive(got));
  EXPECT_EQ(got, header(march_first_noon) + "alicia: Login \"\" in \"\". Login from again");
  EXPECT_TRUE(daemon->running());
}

}  // namespace audit::test
