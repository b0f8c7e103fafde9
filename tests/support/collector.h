// tests/support/collector.h: a real syslog collector for the forwarder's
// stream transports: rsyslogd on 127.0.0.1 with imtcp (plain or the gtls
// driver) or imrelp (plain or TLS), certificates made with certtool at test
// time, and the sequence check of what arrived.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"

namespace audit::test {

// Runs a program (no shell) and waits; its exit status, -1 when it could not
// be run. Standard output and error go to `log_path` (appended) when set.
int run_program(const std::vector<std::string>& argv, const std::string& log_path = "");

// A free TCP port on 127.0.0.1 (free when asked: bound, read and closed).
std::uint16_t free_tcp_port();

// Whether something listens on 127.0.0.1:port (from /proc/net/tcp).
bool tcp_listening(std::uint16_t port);

// Certificates made in `folder` with certtool: a CA; a server certificate
// signed by it for DNS:collector.test and IP:127.0.0.1; a rogue self-signed
// one with the same names; one signed by the CA with a wrong name (other.test,
// 127.0.0.2); one signed by the CA that expired in 2020; a client
// certificate signed by the CA (imrelp with TLS asks for one); a second CA,
// ca2, with its own server certificate, server2. Each NAME has
// NAME.pem and NAME-key.pem.
struct TestCertificates {
  std::string folder;
  bool made = false;
  explicit TestCertificates(const std::string& folder);
  std::string pem(const std::string& name) const { return folder + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return folder + "/" + name + "-key.pem"; }
  // SHA-256 of the certificate NAME.pem, as 64 hex digits.
  std::string sha256(const std::string& name) const;
};

// Whether rsyslogd and its modules for these tests are installed.
bool collector_available();

enum class CollectorKind { TCP, TLS, RELP, RELPS };

// rsyslogd -n on 127.0.0.1:port, writing each AUDIT message's text to
// `received` as one line. The server certificate is NAME of `certificates`;
// with RELP over TLS the client must show a certificate signed by the CA.
class RsyslogCollector {
 public:
  RsyslogCollector(const std::string& folder, CollectorKind kind, std::uint16_t port,
                   const TestCertificates* certificates = nullptr,
                   const std::string& server = "server");
  ~RsyslogCollector();
  // Starts it and waits until it listens; false when it did not.
  bool start();
  // Ends it with `signal` and waits for it.
  void stop(int signal = SIGTERM);
  [[nodiscard]] bool running();
  std::uint16_t port() const { return port_; }
  const std::string& received_path() const { return received_; }
  // The lines received so far.
  std::vector<std::string> lines() const;

 private:
  std::string folder_;
  std::string received_;
  std::string config_;
  std::uint16_t port_;
  std::unique_ptr<Process> process_;
};

// What arrived of the events numbered 1 to `sent`, found as "seq-N" in lines.
struct SequenceCheck {
  int sent = 0;
  int received = 0;    // lines carrying a number
  int distinct = 0;
  int duplicated = 0;  // received - distinct
  int missing = 0;
  int first_duplicate = 0;  // the numbers of the first and last line seen twice
  int last_duplicate = 0;
  int first_missing = 0;
  std::string text() const;
};
SequenceCheck check_sequence(const std::vector<std::string>& lines, int sent);

}  // namespace audit::test
