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
#include "support/daemon_process.h"
#include "support/log_builders.h"

namespace audit::test {

namespace {


constexpr std::uint32_t alice = 0x20;
// No name line in these tests defines this user, so an event of his is sent with nothing before
// the colon, as in ": Saved ...".
constexpr std::uint32_t bob = 0x21;
constexpr std::uint32_t gw = 0x8000010;
constexpr std::uint32_t sales = 0x4000002;
constexpr std::uint32_t march_first_noon = 1709294400;  // 2024-03-01 12:00:00 UTC
// The UTF-8 byte order mark, which RFC 5424 puts before a message text in UTF-8. header() ends
// with it, so a test appends just the readable text.
const std::string bom = "\xef\xbb\xbf";

const char* const catalogue =
    "1;Login;Login from %1\n"
    "4;Logged in;%1 logged in\n"
    "7;Note\n"
    "9;Saved;Configuration saved\n";

// The expected start of a datagram, up to the message text. The default priority is the one the
// daemon uses when its argument is left out or empty; a test that passes another priority to the
// daemon must pass it here too.
std::string header(std::uint32_t time, const std::string& host = "gw1",
                   const std::string& priority = "110") {
  const std::time_t t = time;
  std::tm parts;
  // UTC, because the stamp ends in a literal Z; local time would make the tests depend on the
  // machine's time zone.
  gmtime_r(&t, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%FT%TZ", &parts);
  return "<" + priority + ">1 " + stamp + " " + host + " AUDIT - - - " + bom;
}

// A UDP socket on 127.0.0.1; port 0 takes a free one.
class UdpCollector {
 public:
  // With port 0 the kernel picks the port at bind, and getsockname then reads back which one. A
  // fixed port is for taking over the address a running daemon already sends to.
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
    // One call takes one datagram. False means a timeout or an error, and `datagram` then keeps
    // its old content; a datagram above 4096 bytes would be cut to that length.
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
    // The quiet time counts anew after each datagram. It has to be longer than the pauses the
    // daemon makes within a burst, or the later groups would be left out of the result.
    std::vector<std::string> all;
    std::string d;
    while (receive(d, quiet)) all.push_back(d);
    return all;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The temporary collector is destroyed at the end of the return statement, so this process no
// longer holds the port when the caller gets its number.
std::uint16_t free_udp_port() { return UdpCollector().port(); }

// A UDP port that nobody receives on and nobody else can take while it is
// held: the socket is connected to another peer, so a datagram from anyone
// else finds no socket there, as at a free port. (A port only picked and
// let go is free for the tests running beside this one to take.)
class HeldUdpPort {
 public:
  HeldUdpPort() {
    // Not handed on to the daemon started while it is held.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Connecting a UDP socket sends nothing; it only limits what the kernel delivers to datagrams
    // from this one peer. The daemon sends from another address, so its datagrams do not match.
    sockaddr_in elsewhere{};
    elsewhere.sin_family = AF_INET;
    elsewhere.sin_port = htons(9);
    elsewhere.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere), 0);
  }
  ~HeldUdpPort() { release(); }
  std::uint16_t port() const { return port_; }
  // Lets the port go, for a collector to bind right after.
  void release() {
    // Setting fd_ to -1 lets the destructor run after an explicit release without closing twice. A
    // second close could hit the collector's new socket, which may have been given the same
    // descriptor number.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Ip OutNoRoutes in the network namespace of `pid`.
long out_no_routes(pid_t pid) {
  // /proc/<pid>/net shows the counters of that process's own network namespace, not those of the
  // test. The file holds pairs of lines, one with the names and one with the values, both starting
  // with the same label, so they are read two at a time.
  std::ifstream snmp("/proc/" + std::to_string(pid) + "/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind("Ip:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    // Names and values are walked in step; the label "Ip:" leads both lines and pairs with itself.
    // A result of -1 means that the counter was not found.
    while (n >> name && v >> value)
      if (name == "OutNoRoutes") return std::stol(value);
  }
  return -1;
}

// SetUp writes the catalogue but neither a day file nor the link to the current day, because their
// timing is what the tests choose. A daemon that is already waiting when the link appears reads
// the file from its start; one that finds the link at its start begins at the file's end and sends
// only what is appended later.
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
    // Set here whatever the caller passed, because TearDown reads this one file.
    options.stderr_path = root() + "/daemon-stderr.txt";
    return std::make_unique<Process>(root(), argv, options);
  }
  std::string day_path(const std::string& day) const { return root() + "/db/audit/" + day; }
  void append(const std::string& day, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text has been written to
    // the file when append returns.
    std::ofstream(day_path(day), std::ios::binary | std::ios::app) << text;
  }
  // The daemon found no link at its first attempt and waits for one.
  void wait_waiting(Process& daemon) {
    ASSERT_TRUE(wait_until([&] { return daemon.asleep(); }, 10s)) << "the daemon never waited";
  }
  // The daemon has opened the file and positioned itself in it.
  void wait_reading(Process& daemon, const std::string& day) {
    // A failed ASSERT in a helper leaves only the helper; the test body goes on after it.
    ASSERT_TRUE(wait_until([&] { return daemon.has_open(day_path(day)); }, 10s))
        << "the daemon never opened " << day;
    // has_open shows that the file is open, not how far the daemon has read. An event appended
    // before it reached the end would count as old and never be sent, so it gets time to get
    // there.
    std::this_thread::sleep_for(300ms);
  }
  static std::string names() {
    return name_line(alice, "alice") + name_line(gw, "gw-1") + name_line(sales, "Sales");
  }
  // Object and place are the same for each event, so once names() has been read the sent text
  // holds "gw-1" in "Sales", and cases differ in user, title, text and time.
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
  // Set last, so that the day file is complete when the waiting daemon finds it.
  set_current(2024, 3, 1);
  const std::vector<std::string> got = collector.receive_all();
  const std::string tail = "\"gw-1\" in \"Sales\". ";
  // Ten events go in and six datagrams come out, in file order. Dropped are user 0, code 300, and
  // the code 0 events "Backup" and "Backup\t". Code 0 brings its own title before the first tab:
  // "Backup\tDone" gives the title Backup and the text Done, and "Empty\t\t", with its second tab,
  // is sent with an empty text.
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
  // An empty host name becomes "-", the nil value of RFC 5424, and an empty priority becomes 110.
  // The last case holds percent signs, which must come through unchanged; used as a format string
  // they would be altered.
  const Case cases[] = {
      {{"gw1", "134"}, "gw1", "134"},
      {{"gw1", ""}, "gw1", "110"},
      {{""}, "-", "110"},
      {{"g%Fw%%", "1%d"}, "g%Fw%%", "1%d"},
  };
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  // The cases share one day file, which grows by an event each time. Each new daemon starts at its
  // end, so it does not send the events of earlier cases again.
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
  // Both events here are old and must not be sent, yet the name lines before them must still be
  // learned: the appended event can show alice, gw-1 and Sales only if the daemon read them on its
  // way to the end.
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
  // Leaves off the last four characters, the end of the address among them. A daemon that sent
  // what it had would deliver a shortened address.
  append("2024/03/01", line.substr(0, line.size() - 4));
  std::string got;
  // Silence for 2.5 s shows that the unfinished line is held back. The rest must then complete it,
  // so dropping the first piece or reading the second as a line of its own fails as well.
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
  // The loop ends at the first 5 s without a datagram; the size check after it keeps a short run
  // from being judged by its shape.
  for (int i = 1; i <= 12 && collector.receive(got, 5s); ++i) {
    arrivals.push_back(Clock::now());
    EXPECT_NE(got.find("Login from " + std::to_string(i)), std::string::npos) << got;
  }
  ASSERT_EQ(arrivals.size(), 12u);
  // One "e" for each datagram, with a "|" before one that came more than 600 ms after the one
  // before it. Pauses before the fifth and the tenth event give groups of 4, 5 and 3.
  std::string shape = "e";
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    shape += arrivals[i] - arrivals[i - 1] > 600ms ? "|e" : "e";
  EXPECT_EQ(shape, "eeee|eeeee|eee");
}

TEST_F(ForwarderDaemon, WaitsForAMissingLinkAndReadsTheFileFromItsStart) {
  if (!is_root()) GTEST_SKIP() << "reading the daemon's system log needs a mount namespace (root)";
  // Created before the daemon, so that the socket is there for its very first report.
  SystemLog system_log(root() + "/dev");
  UdpCollector collector;
  auto daemon = start({"127.0.0.1", collector.port_text(), "gw1"}, {root() + "/dev", false, ""});
  ASSERT_TRUE(system_log.wait_for("Started remote syslog forwarder"));
  wait_waiting(*daemon);
  // Gives the daemon time to look for the link again and find nothing, so the count below covers
  // more than its first attempt.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(system_log.count("Reading log"), 0);
  write_day(2024, 3, 1, names() + event(alice, 1, "first"));
  set_current(2024, 3, 1);
  std::string got;
  ASSERT_TRUE(collector.receive(got, 4s));
  EXPECT_EQ(got, header(march_first_noon) + "alice: Login \"gw-1\" in \"Sales\". Login from first");
  // The whole list is compared, so a report about the missing link, or one repeated at each look,
  // would fail here.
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
  // The default action of each of these signals ends a process. They are sent before the event, so
  // its arrival shows that the daemon outlived them.
  for (int sig : {SIGINT, SIGPIPE, SIGUSR1, SIGUSR2}) daemon->signal(sig);
  append("2024/03/01", event(alice, 9, ""));
  std::string got;
  EXPECT_TRUE(collector.receive(got));
  EXPECT_TRUE(daemon->running());
  const int status = daemon->stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(ForwarderDaemon, KeepsRunningWithoutACollector) {
  HeldUdpPort held;  // nothing listens there
  const std::uint16_t port = held.port();
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  auto daemon = start({"127.0.0.1", std::to_string(port), "gw1"});
  wait_reading(*daemon, "2024/03/01");
  // On loopback, a datagram to a port without a receiver is answered with an ICMP error, which a
  // connected sender meets at a later call. The second event gives the daemon a send after the
  // first one failed.
  append("2024/03/01", event(alice, 1, "lost 1") + event(alice, 1, "lost 2"));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(daemon->running());
  held.release();
  UdpCollector collector(port);
  append("2024/03/01", event(alice, 1, "found"));
  std::string got;
  // The first datagram the new collector gets must be the new event: the two lost ones are not
  // sent again.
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
  // Taken once the daemon is reading, so that route failures from its start are not counted. Three
  // events then add 3 x 2 = 6 failed sends, but just three reset reports.
  const long before = out_no_routes(daemon->pid());
  append("2024/03/01", event(alice, 1, "a") + event(alice, 1, "b") + event(alice, 1, "c"));
  ASSERT_TRUE(wait_until([&] { return system_log.count("Reset remote") >= 3; }, 5s));
  // The wait above ends at the third report; this pause lets a surplus one turn up before the
  // exact counts. The second count, without the error text, would catch resets for another reason.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(system_log.count("Reset remote syslog connection: Network is unreachable"), 3);
  EXPECT_EQ(system_log.count("Reset remote"), 3);
  EXPECT_EQ(out_no_routes(daemon->pid()) - before, 6) << "each event: a send and one resend";
  EXPECT_TRUE(daemon->running());
}

// Whatever inet_aton reads stays a UDP destination as before: datagrams from
// the end of the file, no saved position, and SIGTERM's default action.
TEST_F(ForwarderDaemon, OddAddressFormsStayUdp) {
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  for (const char* form : {"127.1", "0x7f.0.0.1", "127.0.0.1 tls", "udp:127.0.0.1"}) {
    SCOPED_TRACE(form);
    UdpCollector collector;
    auto daemon = start({form, collector.port_text(), "gw1"});
    wait_reading(*daemon, "2024/03/01");
    append("2024/03/01", event(alice, 9, ""));
    std::string got;
    ASSERT_TRUE(collector.receive(got));
    EXPECT_EQ(got, header(march_first_noon) + "alice: Saved \"gw-1\" in \"Sales\". Configuration saved");
    const int status = daemon->stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // This folder holds the saved positions of the tcp and relp transports; a UDP destination must
    // not create it.
    EXPECT_FALSE(exists("db/forward"));
  }
}

TEST_F(ForwarderDaemon, UnusableArgumentsEndWithStatusOne) {
  // The host name argument is required with each kind of destination. 127.1 is refused after
  // "tcp:" although it works as a plain UDP address.
  const std::vector<std::vector<std::string>> cases = {
      {"REMOTE"},
      {"REMOTE", "10.0.0.5"},
      {"REMOTE", "10.0.0.5", "514"},
      {"REMOTE", "localhost", "514", "gw1"},       // names are never resolved
      {"REMOTE", "collector.example", "514", "gw1"},
      {"REMOTE", "10.0.0.300", "514", "gw1"},
      {"REMOTE", "tcp:127.1", "514", "gw1"},       // a transport needs a strict dotted quad
      {"REMOTE", "tls:collector.test", "514", "gw1"},
      {"REMOTE", "tcp:127.0.0.1"},
      {"REMOTE", "relp:127.0.0.1", "2514"},
  };
  for (const auto& args : cases) {
    std::string trace;
    for (const std::string& a : args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    // A refused command line ends by itself with status 1 and prints nothing to standard output;
    // an accepted one would leave a daemon running.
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
  // rsyslogd writes each parsed field between "|" signs, one event a line. A header it reads
  // wrongly then shows up as text in the wrong column, which a plain copy of the message would
  // hide.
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
  // -n keeps rsyslogd in the foreground, so the Process object holds the real collector and not a
  // parent that has already left. The pid file in the tree keeps it apart from an rsyslogd of the
  // system.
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
  // The first 35 events are in the file before the daemon can find it, each one second later than
  // the one before, so every line has its own time and address.
  std::string first_half;
  for (int i = 0; i < total / 2; ++i)
    first_half += event(alice, 1, "10.0.0." + std::to_string(i), march_first_noon + i);
  write_day(2024, 3, 1, names() + first_half);
  auto daemon = start({"127.0.0.1", std::to_string(port), "gw1", "134"});
  wait_waiting(*daemon);
  set_current(2024, 3, 1);
  // Events 35 to 69 in five bursts. Half of `total` must stay a multiple of seven, or the last
  // burst would write more events than are expected.
  for (int i = total / 2; i < total; i += 7) {
    std::string burst;
    for (int j = i; j < i + 7; ++j)
      burst += event(alice, 1, "10.0.0." + std::to_string(j), march_first_noon + j);
    append("2024/03/01", burst);
    std::this_thread::sleep_for(300ms);
  }
  // At five to a group, as in the burst test, 70 events take fourteen groups with a pause between
  // them, hence the long limit.
  ASSERT_TRUE(wait_until([&] { return lines_received().size() >= total; }, 30s))
      << lines_received().size() << " of " << total << " received";
  // getline also counts a last line that is still being written. The pause lets it be finished,
  // and lets surplus events arrive before the exact count.
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> lines = lines_received();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(total));
  // Line i must be event i, so order is checked along with content: event 61 has the time 12:01:01
  // and ends in 10.0.0.61.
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
  // Taken before the new day is written, so the measured time covers the whole switch. Receiving
  // waits up to 75 s while the limit is 65 s, so a switch that is slightly late fails with its
  // real duration.
  const auto moved = Clock::now();
  // The first event comes before any name line of this file, so a name kept from day one would
  // show in it. The new name for alice counts from its line onwards.
  write_day(2024, 3, 2,
            event(alice, 1, "day two") + name_line(alice, "alicia") + event(alice, 1, "again"));
  set_current(2024, 3, 2);
  ASSERT_TRUE(collector.receive(got, 75s)) << "no switch within the minute";
  EXPECT_LT(Clock::now() - moved, 65s);
  // A fresh name table: the names of day one are gone.
  EXPECT_EQ(got, header(march_first_noon) + ": Login \"\" in \"\". Login from day two");
  ASSERT_TRUE(collector.receive(got));
  // Only alice has been named in the new file; the other two names stay empty.
  EXPECT_EQ(got, header(march_first_noon) + "alicia: Login \"\" in \"\". Login from again");
  EXPECT_TRUE(daemon->running());
}

}  // namespace audit::test
