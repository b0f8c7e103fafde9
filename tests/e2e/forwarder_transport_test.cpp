// The REMOTE daemon over its stream transports, end to end: the built binary
// follows a temporary appliance tree and sends to a real rsyslogd on
// 127.0.0.1 (imtcp plain and with the gtls driver, imrelp plain and with
// TLS), with certificates made for each test. Numbered events are checked
// for what arrived (sent, received, distinct, duplicated, missing) while the
// collector or the daemon is stopped and started again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
constexpr std::uint32_t march_first_noon = 1709294400;  // 2024-03-01 12:00:00 UTC
constexpr int window_events = 256;                      // the daemon's window

struct TransportCase {
  const char* name;  // the address prefix
  CollectorKind kind;
};
void PrintTo(const TransportCase& t, std::ostream* out) { *out << t.name; }

const TransportCase transports[] = {{"tcp", CollectorKind::TCP},
                                    {"tls", CollectorKind::TLS},
                                    {"relp", CollectorKind::RELP},
                                    {"relps", CollectorKind::RELPS}};

std::string event(int seq, std::uint32_t time = march_first_noon) {
  return event_line(time, alice, sales, gw, 0, 1, "seq-" + std::to_string(seq));
}
std::string events(int from, int to) {
  std::string all;
  for (int i = from; i <= to; ++i) all += event(i);
  return all;
}
std::string names() {
  return name_line(alice, "alice") + name_line(gw, "gw-1") + name_line(sales, "Sales");
}

class StreamForwarder : public ApplianceTree {
 protected:
  void SetUp() override {
    ApplianceTree::SetUp();
    if (!collector_available())
      GTEST_SKIP() << "rsyslogd with gtls and imrelp, and certtool, are needed "
                      "(scripts/install-deps installs them)";
    write_catalogue("en", "1;Login;Login from %1\n");
    certificates_ = std::make_unique<TestCertificates>(root() + "/certs");
    ASSERT_TRUE(certificates_->made) << slurp(root() + "/certs/certtool.log");
    std::filesystem::create_directories(root() + "/files/remote");
    std::filesystem::copy_file(certificates_->pem("ca"), root() + "/files/remote/ca.pem");
    std::filesystem::copy_file(certificates_->pem("client"), root() + "/files/remote/client.pem");
    std::filesystem::copy_file(certificates_->key("client"),
                               root() + "/files/remote/client-key.pem");
    port_ = free_tcp_port();
  }
  void TearDown() override {
    if (daemon_ != nullptr) daemon_->stop(SIGKILL);
    daemon_.reset();
    collector_.reset();
    if (!HasFatalFailure() && !IsSkipped()) {
      EXPECT_EQ(read_file("daemon-stderr.txt"), "");
    }
    ApplianceTree::TearDown();
  }

  std::string address(const TransportCase& t, const std::string& peer = "") const {
    return std::string(t.name) + ":" + (peer.empty() ? "" : peer + "@") + "127.0.0.1";
  }
  void print_reports() {
    if (system_log_ == nullptr) return;
    for (const std::string& r : system_log_->reports()) std::fprintf(stderr, "  system log: %s\n", r.c_str());
  }
  void start_collector(const TransportCase& t, const std::string& server = "server") {
    collector_ = std::make_unique<RsyslogCollector>(root() + "/collector", t.kind, port_,
                                                    certificates_.get(), server);
    ASSERT_TRUE(collector_->start()) << slurp(root() + "/collector/rsyslogd-stderr.txt");
  }
  // The daemon, with its system log read through a socket of the test when
  // running as root.
  void start_daemon(const std::string& addr) {
    Process::Options options;
    if (is_root()) {
      if (system_log_ == nullptr) system_log_ = std::make_unique<SystemLog>(root() + "/dev");
      options.dev_dir = root() + "/dev";
    }
    options.stderr_path = root() + "/daemon-stderr.txt";
    daemon_ = std::make_unique<Process>(
        root(), std::vector<std::string>{AUDIT_BINARY, "REMOTE", addr, std::to_string(port_), "gw1"},
        options);
  }
  // The day of the names, its collector and the daemon following it.
  void follow_first_of_march(const TransportCase& t) {
    write_day(2024, 3, 1, names());
    set_current(2024, 3, 1);
    start_collector(t);
    start_daemon(address(t));
    wait_reading("2024/03/01");
  }
  void wait_reading(const std::string& day) {
    ASSERT_TRUE(wait_until(
        [&] {
          drain();
          return daemon_->has_open(root() + "/db/audit/" + day);
        },
        10s))
        << "the daemon never opened " << day;
    std::this_thread::sleep_for(300ms);
  }
  void append(const std::string& day, const std::string& text) {
    std::ofstream(root() + "/db/audit/" + day, std::ios::binary | std::ios::app) << text;
  }
  // Writes events one by one, 10 ms apart, as an appliance would.
  void append_slowly(const std::string& day, int from, int to) {
    for (int i = from; i <= to; ++i) {
      drain();
      append(day, event(i));
      std::this_thread::sleep_for(10ms);
    }
  }
  // Reads the daemon's system log as it comes: the socket holds only a few
  // datagrams, and a daemon whose reports cannot go out waits for room.
  void drain() {
    if (system_log_ != nullptr) (void)system_log_->reports();
  }
  SequenceCheck wait_for_all(int sent, std::chrono::seconds timeout = 60s) {
    (void)wait_until(
        [&] {
          drain();
          return check_sequence(collector_->lines(), sent).missing == 0;
        },
        timeout);
    // Anything still on its way, a duplicate say, lands too.
    std::this_thread::sleep_for(500ms);
    return check_sequence(collector_->lines(), sent);
  }
  int reports(const std::string& prefix) {
    return system_log_ != nullptr ? system_log_->count(prefix) : -1;
  }
  void figures(const std::string& what, const SequenceCheck& c) {
    std::fprintf(stderr, "[ figures  ] %s: %s\n", what.c_str(), c.text().c_str());
  }

  std::unique_ptr<TestCertificates> certificates_;
  std::unique_ptr<RsyslogCollector> collector_;
  std::unique_ptr<SystemLog> system_log_;
  std::unique_ptr<Process> daemon_;
  std::uint16_t port_ = 0;
};

using Fault = std::tuple<TransportCase, int>;  // the transport, the signal

// The name of a parameterised case: "tcp_TERM".
std::string case_name(const ::testing::TestParamInfo<Fault>& info) {
  return std::string(std::get<0>(info.param).name) + "_" +
         (std::get<1>(info.param) == SIGKILL ? "KILL" : "TERM");
}

}  // namespace

TEST_F(StreamForwarder, EveryTransportDeliversEachEventWholeAndInOrder) {
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  for (const TransportCase& t : transports) {
    SCOPED_TRACE(t.name);
    start_collector(t);
    start_daemon(address(t));
    wait_reading("2024/03/01");
    const std::string before = read_file("db/audit/2024/03/01");
    append("2024/03/01", events(1, 20));
    const SequenceCheck c = wait_for_all(20, 20s);
    if (c.missing != 0) print_reports();
    EXPECT_EQ(c.missing, 0) << c.text();
    EXPECT_EQ(c.duplicated, 0) << c.text();
    const std::vector<std::string> lines = collector_->lines();
    ASSERT_GE(lines.size(), 20u);
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(lines[static_cast<std::size_t>(i)],
                "\xef\xbb\xbf" "alice: Login \"gw-1\" in \"Sales\". Login from seq-" +
                    std::to_string(i + 1));
    // TERM ends the daemon cleanly with its position saved.
    const int status = daemon_->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (is_root()) {
      EXPECT_EQ(reports("Started remote syslog forwarder => " + std::string(t.name) +
                        ":127.0.0.1:" + std::to_string(port_)), 1);
      EXPECT_EQ(reports("Stopped; position saved"), 1);
    }
    EXPECT_TRUE(exists("db/forward/" + std::string(t.name) + "-127.0.0.1-" + std::to_string(port_)));
    collector_->stop();
    std::filesystem::remove(collector_->received_path());
    system_log_.reset();
  }
}

class CollectorOutage : public StreamForwarder,
                        public ::testing::WithParamInterface<Fault> {};

// The collector is stopped for 8 s while 300 events are written.
TEST_P(CollectorOutage, LosesNothingAndDuplicatesOnlyTheWindow) {
  const auto [t, signal] = GetParam();
  follow_first_of_march(t);
  append_slowly("2024/03/01", 1, 100);
  const auto stopped = Clock::now();
  collector_->stop(signal);
  append_slowly("2024/03/01", 101, 200);
  std::this_thread::sleep_until(stopped + 8s);
  start_collector(t);
  append_slowly("2024/03/01", 201, 300);
  const SequenceCheck c = wait_for_all(300);
  figures(std::string(t.name) + " collector " + (signal == SIGKILL ? "KILL" : "TERM") + " 8 s", c);
  EXPECT_EQ(c.missing, 0) << c.text();
  EXPECT_LE(c.duplicated, window_events) << c.text();
  EXPECT_TRUE(daemon_->running());
  if (is_root()) {
    // One line as it went and one as it came back, not one per attempt.
    EXPECT_EQ(reports("Connection to ") + reports("Cannot connect to "), 2)
        << ::testing::PrintToString(system_log_->reports());
    EXPECT_EQ(reports("Connection to " + std::string(t.name) + ":127.0.0.1:" +
                      std::to_string(port_) + " back after "), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, CollectorOutage,
                         ::testing::Combine(::testing::ValuesIn(transports),
                                            ::testing::Values(SIGTERM, SIGKILL)),
                         case_name);

class DaemonRestart : public StreamForwarder,
                      public ::testing::WithParamInterface<Fault> {};

// The daemon is stopped while events go on being written, then started again.
TEST_P(DaemonRestart, ResumesFromTheSavedPosition) {
  const auto [t, signal] = GetParam();
  follow_first_of_march(t);
  append_slowly("2024/03/01", 1, 100);
  (void)wait_until(
      [&] {
        drain();
        return check_sequence(collector_->lines(), 100).missing == 0;
      },
      10s);
  daemon_->stop(signal);
  append_slowly("2024/03/01", 101, 200);
  start_daemon(address(t));
  append_slowly("2024/03/01", 201, 300);
  const SequenceCheck c = wait_for_all(300);
  figures(std::string(t.name) + " daemon " + (signal == SIGKILL ? "KILL" : "TERM"), c);
  EXPECT_EQ(c.missing, 0) << c.text();
  EXPECT_LE(c.duplicated, window_events) << c.text();
  if (signal == SIGTERM) {
    EXPECT_EQ(c.duplicated, 0) << c.text();
  }
  if (is_root()) {
    EXPECT_EQ(reports("Resuming at 2024/03/01 line "), 1);
  }
}

// Down across midnight: the old day is compressed meanwhile, and a day with
// nothing in it passes over.
TEST_P(DaemonRestart, ResumesAcrossADayChangeFromTheCompressedDay) {
  const auto [t, signal] = GetParam();
  std::string day_one = names();
  write_day(2024, 3, 1, day_one);
  set_current(2024, 3, 1);
  start_collector(t);
  start_daemon(address(t));
  wait_reading("2024/03/01");
  for (int i = 1; i <= 100; ++i) {
    append("2024/03/01", event(i));
    day_one += event(i);
    std::this_thread::sleep_for(5ms);
  }
  (void)wait_until(
      [&] {
        drain();
        return check_sequence(collector_->lines(), 100).missing == 0;
      },
      10s);
  daemon_->stop(signal);
  day_one += events(101, 150);
  std::filesystem::remove(root() + "/db/audit/2024/03/01");
  write_day(2024, 3, 1, day_one, true);
  write_day(2024, 3, 3, names() + events(151, 250));
  set_current(2024, 3, 3);
  start_daemon(address(t));
  wait_reading("2024/03/03");
  append_slowly("2024/03/03", 251, 300);
  const SequenceCheck c = wait_for_all(300);
  figures(std::string(t.name) + " daemon " + (signal == SIGKILL ? "KILL" : "TERM") +
              " across a day change",
          c);
  EXPECT_EQ(c.missing, 0) << c.text();
  EXPECT_LE(c.duplicated, window_events) << c.text();
  if (c.missing != 0) print_reports();
  if (is_root()) {
    EXPECT_EQ(reports("Resuming at 2024/03/01 line "), 1);
    EXPECT_EQ(reports("Day 2024/03/02 is missing; passed over"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, DaemonRestart,
                         ::testing::Combine(::testing::ValuesIn(transports),
                                            ::testing::Values(SIGTERM, SIGKILL)),
                         case_name);

}  // namespace audit::test

namespace audit::test {

namespace {

// A TCP listener that takes one connection and keeps the first bytes the
// client sends, then closes: a collector that speaks no TLS.
class PlainListener {
 public:
  explicit PlainListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~PlainListener() { ::close(fd_); }
  // The first bytes of the first connection within `timeout`.
  std::string first_bytes(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    const int client = ::accept(fd_, nullptr, nullptr);
    std::string got;
    pollfd c{client, POLLIN, 0};
    char buffer[4096];
    while (got.size() < 5 && ::poll(&c, 1, 2000) == 1) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(client);
    return got;
  }

 private:
  int fd_ = -1;
};

struct TrustCase {
  const char* what;
  const char* server;  // the collector's certificate
  const char* peer;    // PEER of the address: "" none, "pin:NAME" the pin of NAME
  bool delivered;
  const char* report;  // the start of the reason in the system log
};

const TrustCase trust_cases[] = {
    {"by address", "server", "", true, ""},
    {"by name", "server", "collector.test", true, ""},
    {"by pin", "server", "pin:server", true, ""},
    {"self-signed by pin", "rogue", "pin:rogue", true, ""},
    {"wrong CA", "rogue", "", false, "TLS verification failed: The certificate is NOT trusted"},
    {"wrong address", "wrongname", "", false, "TLS verification failed: "},
    {"wrong name", "server", "other.example", false, "TLS verification failed: "},
    {"wrong pin", "server", "pin:rogue", false, "TLS verification failed: "},
    {"expired", "expired", "", false, "TLS verification failed: "},
};

using Trust = std::tuple<TransportCase, TrustCase>;

std::string trust_name(const ::testing::TestParamInfo<Trust>& info) {
  std::string name = std::string(std::get<0>(info.param).name) + "_";
  for (const char* c = std::get<1>(info.param).what; *c != '\0'; ++c)
    name += *c == ' ' || *c == '-' ? '_' : *c;
  return name;
}

void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.what; }

}  // namespace

class CollectorTrust : public StreamForwarder, public ::testing::WithParamInterface<Trust> {};

// The collector's certificate decides: delivered, or nothing delivered, the
// reason in the system log and the daemon still waiting.
TEST_P(CollectorTrust, DeliversOnlyToAVerifiedCollector) {
  const auto [t, c] = GetParam();
  std::string peer = c.peer;
  if (peer.rfind("pin:", 0) == 0) peer = "sha256:" + certificates_->sha256(peer.substr(4));
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  start_collector(t, c.server);
  start_daemon(address(t, peer));
  wait_reading("2024/03/01");
  append("2024/03/01", events(1, 5));
  if (c.delivered) {
    const SequenceCheck check = wait_for_all(5, 20s);
    EXPECT_EQ(check.missing, 0) << check.text();
    return;
  }
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(collector_->lines(), std::vector<std::string>{});
  EXPECT_TRUE(daemon_->running());
  if (!is_root()) return;
  const std::string line = "Cannot connect to " + std::string(t.name) + ":127.0.0.1:" +
                           std::to_string(port_) + ": " + c.report;
  EXPECT_EQ(reports(line), 1) << ::testing::PrintToString(system_log_->reports());
}

INSTANTIATE_TEST_SUITE_P(Certificates, CollectorTrust,
                         ::testing::Combine(::testing::Values(transports[1], transports[3]),
                                            ::testing::ValuesIn(trust_cases)),
                         trust_name);

// The TLS files are read at every connection: a collector that comes back
// with a certificate of another CA is taken once ca.pem names that CA, with
// no restart of the daemon.
TEST_F(StreamForwarder, ARenewedCertificateNeedsNoRestart) {
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  for (const TransportCase& t : {transports[1], transports[3]}) {
    SCOPED_TRACE(t.name);
    std::filesystem::copy_file(certificates_->pem("ca"), root() + "/files/remote/ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    start_collector(t);
    start_daemon(address(t));
    wait_reading("2024/03/01");
    append_slowly("2024/03/01", 1, 5);
    ASSERT_EQ(wait_for_all(5, 20s).missing, 0);
    collector_->stop();
    // ca.pem holds both CAs while the collector moves to the new one.
    std::ofstream(root() + "/files/remote/ca.pem", std::ios::binary | std::ios::trunc)
        << slurp(certificates_->pem("ca")) << slurp(certificates_->pem("ca2"));
    start_collector(t, "server2");
    append_slowly("2024/03/01", 6, 10);
    const SequenceCheck c = wait_for_all(10, 30s);
    EXPECT_EQ(c.missing, 0) << c.text();
    EXPECT_TRUE(daemon_->running());
    daemon_->stop();
    collector_->stop();
    std::filesystem::remove(collector_->received_path());
    std::filesystem::remove_all(root() + "/db/forward");
    system_log_.reset();
  }
}

// A collector that speaks no TLS sees a handshake, never a message.
TEST_F(StreamForwarder, APlainListenerSeesOnlyAHandshake) {
  write_day(2024, 3, 1, names() + events(1, 3));
  for (const TransportCase& t : {transports[1], transports[3]}) {
    SCOPED_TRACE(t.name);
    PlainListener listener(port_);
    set_current(2024, 3, 1);
    start_daemon(address(t));
    const std::string got = listener.first_bytes(10s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], '\x16') << "a TLS handshake record";
    EXPECT_EQ(got.find("<110>1 "), std::string::npos);
    EXPECT_EQ(got.find("seq-"), std::string::npos);
    if (is_root()) {
      EXPECT_TRUE(system_log_->wait_for("Cannot connect to " + std::string(t.name) +
                                        ":127.0.0.1:" + std::to_string(port_) +
                                        ": TLS handshake failed"))
          << ::testing::PrintToString(system_log_->reports());
    }
    EXPECT_TRUE(daemon_->running());
    daemon_->stop();
    system_log_.reset();
  }
}

// TLS material that cannot be used ends the start with status 1 and says why.
TEST_F(StreamForwarder, UnusableTlsFilesEndTheStartWithStatusOne) {
  if (!is_root()) GTEST_SKIP() << "reading the daemon's system log needs a mount namespace (root)";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* report;
  };
  const std::string remote = root() + "/files/remote/";
  const Case cases[] = {
      {"no CA", [&] { std::filesystem::remove(remote + "ca.pem"); },
       "Cannot use files/remote/ca.pem: no CA certificate could be read from it"},
      {"CA not PEM", [&] { std::ofstream(remote + "ca.pem") << "not a certificate\n"; },
       "Cannot use files/remote/ca.pem: no CA certificate could be read from it"},
      {"certificate without key", [&] { std::filesystem::remove(remote + "client-key.pem"); },
       "Cannot use files/remote/client.pem: a client certificate needs both it and its key"},
      {"key of another certificate",
       [&] { std::filesystem::copy_file(certificates_->key("rogue"), remote + "client-key.pem",
                                        std::filesystem::copy_options::overwrite_existing); },
       "Cannot use files/remote/client.pem: the certificate and key do not load as a pair"},
  };
  write_day(2024, 3, 1, names());
  set_current(2024, 3, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::copy_file(certificates_->pem("ca"), remote + "ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(certificates_->key("client"), remote + "client-key.pem",
                               std::filesystem::copy_options::overwrite_existing);
    c.spoil();
    for (const char* form : {"tls:127.0.0.1", "relps:127.0.0.1"}) {
      SCOPED_TRACE(form);
      start_daemon(form);
      ASSERT_TRUE(wait_until([&] { return !daemon_->running(); }, 10s));
      const int status = daemon_->stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_EQ(system_log_->reports(), std::vector<std::string>{c.report});
      system_log_.reset();
    }
  }
}

}  // namespace audit::test

namespace audit::test {

class Outage : public StreamForwarder, public ::testing::WithParamInterface<TransportCase> {};

// While the collector is away with events waiting, the daemon sleeps
// between attempts: a minute of it costs next to no CPU.
TEST_P(Outage, AMinuteOfItCostsAlmostNoCpu) {
  const TransportCase t = GetParam();
  follow_first_of_march(t);
  append_slowly("2024/03/01", 1, 10);
  ASSERT_EQ(wait_for_all(10, 20s).missing, 0);
  collector_->stop(SIGKILL);
  append("2024/03/01", events(11, 20));
  const long before = daemon_->cpu_ticks();
  const auto start = Clock::now();
  while (Clock::now() - start < 60s) {
    drain();
    std::this_thread::sleep_for(200ms);
  }
  const long ticks = daemon_->cpu_ticks() - before;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  std::fprintf(stderr, "[ figures  ] %s: 60 s outage cost %.2f s of CPU\n", t.name,
               static_cast<double>(ticks) / static_cast<double>(per_second));
  EXPECT_LT(ticks * 5, per_second) << "less than 0.2 s of CPU";
  // The backoff has reached its longest wait: back within it.
  start_collector(t);
  const SequenceCheck c = wait_for_all(20, 90s);
  EXPECT_EQ(c.missing, 0) << c.text();
}

INSTANTIATE_TEST_SUITE_P(Transports, Outage, ::testing::ValuesIn(transports),
                         [](const ::testing::TestParamInfo<TransportCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace audit::test
