/*
 * Tests the forwarder from the header template to the datagram on the wire, then its recovery from
 * failed sends and its start-up checks. The template is built once from priority and host name,
 * and each event fills in its time and message before it is sent over the socket in the global
 * forwarder_state. The fixture resets that state and swaps the system log for functions that
 * record what is reported, so tests set the template, destination and socket they need before they
 * forward an event. Real UDP sockets on the loopback address stand at the receiving end.
 */
#include "forward/forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/run_settings.h"
#include "events/catalogue.h"
#include "tables/key_table.h"
#include "log/field_scan.h"
#include "log/system_log.h"
#include "support/appliance_tree.h"
#include "tables/name_table.h"

namespace audit::forward {

namespace {

constexpr std::uint32_t march_first_noon = 1709294400;  // 2024-03-01 12:00:00 UTC
// The UTF-8 byte order mark, three bytes, which stands between the header and the message.
const std::string bom = "\xef\xbb\xbf";

std::vector<std::string> reports;
std::string opened_identity;
int opened_option = -1;
int opened_facility = -1;

void capture_open(const char* identity, int option, int facility) {
  opened_identity = identity;
  opened_option = option;
  opened_facility = facility;
}
// Keeps each report so that tests can count them, since a failed send must be reported exactly
// once per event.
void capture_write(int level, const char* text) {
  EXPECT_EQ(level, LOG_INFO);
  reports.push_back(text);
}

// A UDP socket on 127.0.0.1 at a free port.
class Collector {
 public:
  // Binding with port 0 lets the kernel pick a free port; getsockname then tells which one, so
  // tests running side by side do not collide.
  Collector() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof address_;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len), 0);
  }
  ~Collector() { ::close(fd_); }
  const sockaddr_in& address() const { return address_; }
  // One datagram, or nothing within `timeout_ms`.
  bool receive(std::string& datagram, int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    // Larger than the 1199 bytes a message is cut to, so recv does not shorten a datagram
    // unnoticed.
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return false;
    datagram.assign(buf, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
};

// The stored length counts the terminating zero, so "gw-1" is stored with 5.
void put_name(std::uint32_t id, const char* name) {
  tables::store_name(tables::find_name(id), id, name, static_cast<int>(std::strlen(name)) + 1, 1);
}

class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_global_state();
    reports.clear();
    opened_identity.clear();
    log::system_log_sink = {capture_open, capture_write};
    forwarder_state = ForwarderState{};
  }
  void TearDown() override {
    // A test may leave its socket open and rely on this; one that closes it itself must set the
    // field to -1.
    if (forwarder_state.socket >= 0) ::close(forwarder_state.socket);
    forwarder_state = ForwarderState{};
    log::system_log_sink = log::real_system_log;
    test::reset_global_state();
  }

  // The suffix is set although it must not show: the expected message begins "alice: Login"
  // without " (local)". Object and domain are ids, and their names come from the name table when
  // the datagram is formatted.
  static events::ComposedEvent example_event() {
    events::ComposedEvent e;
    e.user_text = "alice";
    e.user_suffix = " (local)";
    e.event_name = "Login";
    e.info_text = "Login from 10.0.0.1";
    e.object_id = 0x8000010;
    e.domain_id = 0x4000002;
    return e;
  }
};

}  // namespace

TEST_F(Forwarder, HeaderCarriesPriorityHostAndUtcTime) {
  struct Case {
    const char* priority;
    const char* host;
    std::string header;
  };
  // The template later goes through strftime, so a percent sign from the command line has to be
  // doubled in it. Without that, "%F" in the host name would turn into the date.
  const Case cases[] = {
      {"110", "gw1", "<110>1 2024-03-01T12:00:00Z gw1 AUDIT - - - "},
      {"134", "gw1", "<134>1 2024-03-01T12:00:00Z gw1 AUDIT - - - "},
      // RFC 5424 has no empty HOSTNAME: the NILVALUE stands for it.
      {"110", "", "<110>1 2024-03-01T12:00:00Z - AUDIT - - - "},
      // Command-line text is never a strftime conversion.
      {"1%d", "g%Fw%", "<1%d>1 2024-03-01T12:00:00Z g%Fw% AUDIT - - - "},
      {"%%", "%n%t", "<%%>1 2024-03-01T12:00:00Z %n%t AUDIT - - - "},
  };
  // With no texts set, the fixed punctuation of the message remains, which keeps the expected
  // strings about the header.
  events::ComposedEvent empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.priority) + " / " + c.host);
    format_header_template(c.priority, c.host);
    char buf[datagram_size];
    const int n = format_datagram(empty, march_first_noon, buf);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
              c.header + bom + ":  \"\" in \"\". ");
  }
}

TEST_F(Forwarder, LongHostNameIsCutWithoutSplittingAPercent) {
  // 510 bytes of template before the "%", whose "%%" would need 512.
  std::string host(496, 'h');
  host += "%";
  format_header_template("110", host.c_str());
  const std::string tmpl = forwarder_state.header_template;
  EXPECT_LE(tmpl.size(), 511u);
  // The cut falls before the doubled percent sign, as half of it would join the next character
  // into a conversion. What follows the host name is lost too, including the byte order mark.
  EXPECT_EQ(tmpl.back(), 'h');
  char buf[datagram_size];
  events::ComposedEvent empty;
  const int n = format_datagram(empty, march_first_noon, buf);
  EXPECT_EQ(std::string(buf, 29), "<110>1 2024-03-01T12:00:00Z h");
  // The last 17 bytes are four letters of the host name and the 13 of the empty message, which
  // follow each other directly.
  EXPECT_EQ(std::string(buf + n - 17, 17), "hhhh:  \"\" in \"\". ");
}

TEST_F(Forwarder, DatagramIsByteForByteTheExample) {
  put_name(0x8000010, "gw-1");
  put_name(0x4000002, "Sales");
  format_header_template("110", "gw1");
  char buf[datagram_size];
  const int n = format_datagram(example_event(), march_first_noon, buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "<110>1 2024-03-01T12:00:00Z gw1 AUDIT - - - " + bom +
                "alice: Login \"gw-1\" in \"Sales\". Login from 10.0.0.1");
}

TEST_F(Forwarder, ClearedDomainAndMissingNamesGiveEmptyTexts) {
  // Id 0 is renamed here so that a cleared domain visibly skips the table.
  put_name(0, "zero");
  put_name(0x4000002, "Sales");
  format_header_template("110", "gw1");
  events::ComposedEvent e = example_event();
  // The domain must come out empty although id 0 has a name by now, whereas the object is looked
  // up and simply not found.
  e.domain_id = 0;
  e.object_id = 0x8000099;  // no name line for it
  char buf[datagram_size];
  const int n = format_datagram(e, march_first_noon, buf);
  const std::string text(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(text.substr(text.find(bom) + 3), "alice: Login \"\" in \"\". Login from 10.0.0.1");
}

TEST_F(Forwarder, LongMessageIsCutTo1199Bytes) {
  format_header_template("110", "gw1");
  const std::string info(3000, 'x');
  events::ComposedEvent e = example_event();
  e.info_text = info.c_str();
  char buf[datagram_size];
  const int n = format_datagram(e, march_first_noon, buf);
  // The result is the length after the cut, not the length the full text would have had, so it can
  // be used as the size to send.
  ASSERT_EQ(n, 1199);
  EXPECT_EQ(buf[1198], 'x');
  EXPECT_EQ(buf[1199], '\0');
}

TEST_F(Forwarder, EventReachesTheCollectorAsOneDatagram) {
  Collector collector;
  put_name(0x8000010, "gw-1");
  put_name(0x4000002, "Sales");
  format_header_template("110", "gw1");
  forwarder_state.destination = collector.address();
  forwarder_state.socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  forward_event(example_event(), march_first_noon);
  std::string got;
  ASSERT_TRUE(collector.receive(got));
  EXPECT_EQ(got, "<110>1 2024-03-01T12:00:00Z gw1 AUDIT - - - " + bom +
                     "alice: Login \"gw-1\" in \"Sales\". Login from 10.0.0.1");
  // Waits the whole 200 ms for a second datagram, since a duplicate would arrive after the first.
  EXPECT_FALSE(collector.receive(got, 200));
  EXPECT_TRUE(reports.empty());
}

TEST_F(Forwarder, FollowConsumerSendsTheComposedEventWithoutTheLinesNewline) {
  Collector collector;
  put_name(0x2a, "alice");
  put_name(0x8000010, "gw-1");
  put_name(0x4000002, "Sales");
  events::EventText login{};
  std::snprintf(login.name, sizeof login.name, "%s", "Login");
  events::set_template(login, "Login from %1");
  // The catalogue points at a local variable here, so the slot is cleared at the end of the test.
  events::event_catalogue.slots[12] = &login;
  format_header_template("110", "gw1");
  forwarder_state.destination = collector.address();
  forwarder_state.socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Start-up sets this separator, but this test does not run it. Without the right one, the
  // event's text would not be split into the fields that %1 and its like refer to.
  log::FieldSeparator = '\t';
  struct Case {
    int code;
    const char* text;  // as on the line, newline included
    const char* message;  // nullptr: nothing is sent
  };
  const Case cases[] = {
      {12, "10.0.0.1\n", "alice: Login \"gw-1\" in \"Sales\". Login from 10.0.0.1"},
      {12, "10.0.0.2", "alice: Login \"gw-1\" in \"Sales\". Login from 10.0.0.2"},
      // Code 0 without a name in its text has nothing to show.
      {0, "\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    log::EventRecord record;
    record.code = c.code;
    record.time = march_first_noon;
    record.user = tables::key_entry(0x2a);
    record.domain = tables::key_entry(0x4000002);
    record.object = tables::key_entry(0x8000010);
    record.peer = tables::key_entry(0);
    record.text = text.data();
    forward_record(nullptr, record);
    std::string got;
    if (c.message == nullptr) {
      EXPECT_FALSE(collector.receive(got, 200));
      continue;
    }
    ASSERT_TRUE(collector.receive(got));
    EXPECT_EQ(got, "<110>1 2024-03-01T12:00:00Z gw1 AUDIT - - - " + bom + c.message);
  }
  events::event_catalogue.slots[12] = nullptr;
}

TEST_F(Forwarder, LostSocketIsReportedReplacedAndTheEventResentOnce) {
  Collector collector;
  format_header_template("110", "gw1");
  forwarder_state.destination = collector.address();
  forwarder_state.socket = -1;  // as after a failed re-creation
  forward_event(example_event(), march_first_noon);
  // The send on descriptor -1 fails with EBADF. The forwarder reports that, opens a new socket and
  // sends the same event again, so the collector gets it once and nothing is lost.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Reset remote syslog connection: Bad file descriptor");
  EXPECT_GE(forwarder_state.socket, 0);
  std::string got;
  ASSERT_TRUE(collector.receive(got));
  EXPECT_NE(got.find("alice: Login"), std::string::npos);
  // The new socket serves the next event without another reset.
  forward_event(example_event(), march_first_noon + 1);
  ASSERT_TRUE(collector.receive(got));
  EXPECT_NE(got.find("T12:00:01Z"), std::string::npos);
  EXPECT_EQ(reports.size(), 1u);
  // An event resent too often would show up here as a further datagram.
  EXPECT_FALSE(collector.receive(got, 200));
}

namespace {

// Ip OutNoRoutes of the calling process's network namespace.
long out_no_routes() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  // The file comes in pairs of lines, names first and values below, both beginning with the
  // protocol. Reading two at a time keeps them together, and the repeated "Ip:" keeps the columns
  // aligned.
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind("Ip:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "OutNoRoutes") return std::stol(value);
  }
  // No such counter was found.
  return -1;
}

}  // namespace

TEST_F(Forwarder, NoRouteGivesOneReportAndOneResendPerEvent) {
  // Creating a network namespace needs privileges, so without root the test is skipped and does
  // not fail.
  if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  // The namespace is changed in a child, because unshare would otherwise cut the network off for
  // the tests that follow. The child leaves through _exit, so it does not run the rest of the test
  // program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fresh namespace has its loopback down: every send fails with no route.
    long figures[3] = {-1, -1, -1};
    if (::unshare(CLONE_NEWNET) == 0) {
      format_header_template("110", "gw1");
      forwarder_state.destination.sin_family = AF_INET;
      forwarder_state.destination.sin_port = htons(514);
      forwarder_state.destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      forwarder_state.socket = ::socket(AF_INET, SOCK_DGRAM, 0);
      const long before = out_no_routes();
      for (int i = 0; i < 3; ++i) forward_event(example_event(), march_first_noon);
      // The counter adds up over the namespace's lifetime, so the difference is taken. Three
      // events with a first send and one resend each give 6.
      figures[0] = out_no_routes() - before;
      figures[1] = static_cast<long>(reports.size());
      figures[2] = 0;
      for (const std::string& r : reports)
        if (r == "Reset remote syslog connection: Network is unreachable") ++figures[2];
    }
    // Written even if unshare failed; the parent then finds -1 in the figures and the test fails
    // with a clear number.
    const ssize_t ignored = ::write(result[1], figures, sizeof figures);
    (void)ignored;
    ::_exit(0);
  }
  ::close(result[1]);
  long figures[3] = {-1, -1, -1};
  // The parent has closed its write end, so if the child dies early this read returns 0 and does
  // not wait forever.
  ASSERT_EQ(::read(result[0], figures, sizeof figures), static_cast<ssize_t>(sizeof figures));
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(figures[0], 6) << "sends refused for lack of a route (first send and resend)";
  EXPECT_EQ(figures[1], 3) << "reports";
  EXPECT_EQ(figures[2], 3) << "reports naming the error";
}

TEST_F(Forwarder, StartUpChecksItsArguments) {
  // Start-up sets the daemon's signal dispositions; give the test's back.
  struct sigaction saved[5];
  const int signals[5] = {SIGTERM, SIGINT, SIGPIPE, SIGUSR1, SIGUSR2};
  // A null new action just reads the present disposition.
  for (int i = 0; i < 5; ++i) ::sigaction(signals[i], nullptr, &saved[i]);
  struct Case {
    std::vector<std::string> args;
    int status;                 // -1: ready to follow
    std::string started;        // the start report when ready
    // 110 is the default when the fourth argument is missing or empty; a fifth argument is
    // ignored.
    const char* priority;
  };
  // At least three arguments are needed and the first must be a numeric address, otherwise the
  // status is 1. The port keeps its low 16 bits and 0 means 514: 65536 becomes 0 and so 514, while
  // 70000 becomes 4464.
  const Case cases[] = {
      {{}, 1, "", ""},
      {{"10.0.0.5"}, 1, "", ""},
      {{"10.0.0.5", "514"}, 1, "", ""},
      {{"gw.example.com", "514", "gw1"}, 1, "", ""},
      {{"localhost", "514", "gw1"}, 1, "", ""},
      {{"10.0.0.256", "514", "gw1"}, 1, "", ""},
      {{"10.0.0.5", "0", "gw1"}, -1, "10.0.0.5:514", "110"},
      {{"10.0.0.5", "port", "gw1"}, -1, "10.0.0.5:514", "110"},
      {{"10.0.0.5", "65536", "gw1"}, -1, "10.0.0.5:514", "110"},
      {{"10.0.0.5", "70000", "gw1", ""}, -1, "10.0.0.5:4464", "110"},
      {{"10.0.0.5", "1514", "gw1", "134"}, -1, "10.0.0.5:1514", "134"},
      {{"10.0.0.5", "1514", "", "134", "extra"}, -1, "10.0.0.5:1514", "134"},
      // inet_aton's other numbers-and-dots forms are still numbers and dots.
      {{"10.5", "1514", "gw1"}, -1, "10.0.0.5:1514", "110"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    reports.clear();
    // The checks on forwarding below need the default, because a case that was ready leaves it
    // switched on.
    base::reset_run_settings();
    std::vector<std::string> copies = c.args;
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    // The closing null pointer is not part of the count passed on. The first entry is the address,
    // not a program name.
    argv.push_back(nullptr);
    const Startup startup = start_forwarder(static_cast<int>(copies.size()), argv.data());
    // -1 in the table: ready to follow.
    EXPECT_EQ(startup.ready ? -1 : static_cast<int>(startup.status), c.status);
    // Checked before the cases part, since the system log is opened even when the arguments are
    // refused.
    EXPECT_EQ(opened_identity, "ZUROZO");
    EXPECT_EQ(opened_option, LOG_NDELAY);
    EXPECT_EQ(opened_facility, LOG_LOCAL7);
    if (c.status != -1) {
      EXPECT_TRUE(reports.empty());
      EXPECT_FALSE(base::run_settings.forwarding);
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "Started remote syslog forwarder => " + c.started);
    EXPECT_TRUE(base::run_settings.forwarding);
    EXPECT_FALSE(base::run_settings.name_cleanup);
    EXPECT_EQ(log::FieldSeparator, '\t');
    // The date and time conversions stay in the template and are filled in for each event; an
    // empty host name has already become "-".
    EXPECT_EQ(std::string(forwarder_state.header_template),
              "<" + std::string(c.priority) + ">1 %FT%TZ " +
                  (copies[2].empty() ? std::string("-") : copies[2]) + " AUDIT - - - " + bom);
    EXPECT_EQ(events::catalogue_entry(0), &events::default_entry);
    ::close(forwarder_state.socket);
    // TearDown closes any descriptor from 0 up, and by then this number could belong to something
    // else.
    forwarder_state.socket = -1;
  }
  struct sigaction now;
  ::sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  // Without this, the signals would keep the forwarder's dispositions for the rest of the test
  // program.
  for (int i = 0; i < 5; ++i) ::sigaction(signals[i], &saved[i], nullptr);
}

}  // namespace audit::forward
