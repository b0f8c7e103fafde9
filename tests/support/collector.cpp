/*
 * Sets up a real syslog collector and judges what reached it. TestCertificates runs certtool to
 * fill a folder with keys and certificates, which must exist before a collector that uses TLS
 * starts. RsyslogCollector writes its configuration when constructed, launches rsyslogd in start()
 * and reads the messages back from the file that daemon writes. check_sequence then compares the
 * numbers in those lines with the range that was sent.
 */
#include "support/collector.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace audit::test {

namespace {

constexpr const char* rsyslogd = "/usr/sbin/rsyslogd";
constexpr const char* certtool = "/usr/bin/certtool";

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Forks, points the standard streams away from the test's own, and waits. argv[0] must be a path,
// because execv does not search PATH. A program that cannot be executed gives 127 from the child;
// one ended by a signal gives -1.
int run_program(const std::vector<std::string>& argv, const std::string& log_path) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    const int out = log_path.empty()
                        ? null_fd
                        : ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0 from the zeroed struct, which makes the kernel choose a port at bind;
  // getsockname then reads the choice back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Searches the kernel's socket table instead of connecting, so the collector sees no extra
// connection from the check.
bool tcp_listening(std::uint16_t port) {
  char local[32];
  // The table prints the address as a hex word, byte-reversed on a little-endian machine, and the
  // port as four hex digits: port 8080 is looked up as 0100007F:1F90.
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    // 0A is the kernel's listen state; a connected socket on the same local port has another state
    // and does not count.
    if (address == local && state == "0A") return true;
  }
  return false;
}

// Every step is chained through ok, so the first failure skips the remaining certtool runs and
// leaves made false. The order matters: a key comes before its certificate, and a CA before
// whatever it signs. certtool's output collects in certtool.log.
TestCertificates::TestCertificates(const std::string& dir) : folder(dir) {
  std::filesystem::create_directories(folder);
  const std::string log = folder + "/certtool.log";
  // This lambda hides the member function of the same name, hence this->key for the path.
  const auto key = [&](const std::string& name) {
    return run_program({certtool, "--generate-privkey", "--key-type=ecdsa", "--outfile",
                        this->key(name)}, log) == 0;
  };
  const auto templ = [&](const std::string& name, const std::string& text) {
    const std::string path = folder + "/" + name + ".tmpl";
    write_text(path, text);
    return path;
  };
  // Shared by server, server2, expired and rogue, so those differ in issuer or dates and not in
  // the names they carry.
  const std::string server_names =
      "cn = \"collector.test\"\ndns_name = \"collector.test\"\nip_address = \"127.0.0.1\"\n"
      "tls_www_server\nsigning_key\nencryption_key\n";
  bool ok = key("ca") && key("server") && key("rogue") && key("wrongname") && key("expired") && key("client");
  ok = ok && run_program({certtool, "--generate-self-signed", "--load-privkey", this->key("ca"),
                          "--template",
                          templ("ca", "cn = \"Test CA\"\nca\ncert_signing_key\nexpiration_days = 30\n"),
                          "--outfile", pem("ca")}, log) == 0;
  const auto signed_by_ca = [&](const std::string& name, const std::string& text) {
    return run_program({certtool, "--generate-certificate", "--load-privkey", this->key(name),
                        "--load-ca-certificate", pem("ca"), "--load-ca-privkey", this->key("ca"),
                        "--template", templ(name, text), "--outfile", pem(name)}, log) == 0;
  };
  ok = ok && signed_by_ca("server", server_names + "expiration_days = 30\n");
  // A second CA and a server certificate of its own: a collector whose
  // certificate was renewed under another CA.
  ok = ok && key("ca2") && key("server2") &&
       run_program({certtool, "--generate-self-signed", "--load-privkey", this->key("ca2"),
                    "--template",
                    templ("ca2", "cn = \"Second CA\"\nca\ncert_signing_key\nexpiration_days = 30\n"),
                    "--outfile", pem("ca2")}, log) == 0 &&
       run_program({certtool, "--generate-certificate", "--load-privkey", this->key("server2"),
                    "--load-ca-certificate", pem("ca2"), "--load-ca-privkey", this->key("ca2"),
                    "--template", templ("server2", server_names + "expiration_days = 30\n"),
                    "--outfile", pem("server2")}, log) == 0;
  ok = ok && signed_by_ca("wrongname",
                          "cn = \"other.test\"\ndns_name = \"other.test\"\n"
                          "ip_address = \"127.0.0.2\"\ntls_www_server\nsigning_key\n"
                          "encryption_key\nexpiration_days = 30\n");
  // Correct names and issuer with a period wholly in the past, so the dates are the only thing to
  // reject.
  ok = ok && signed_by_ca("expired", server_names +
                                         "activation_date = \"2020-01-01 00:00:00 UTC\"\n"
                                         "expiration_date = \"2020-02-01 00:00:00 UTC\"\n");
  ok = ok && signed_by_ca("client", "cn = \"appliance\"\ntls_www_client\nsigning_key\n"
                                     "expiration_days = 30\n");
  // Signed with its own key, so it carries the right names but has no chain to either CA.
  ok = ok && run_program({certtool, "--generate-self-signed", "--load-privkey", this->key("rogue"),
                          "--template", templ("rogue", server_names + "expiration_days = 30\n"),
                          "--outfile", pem("rogue")}, log) == 0;
  made = ok;
}

// Decodes the PEM text to DER and hashes that, since a certificate fingerprint is taken over the
// binary form. A missing or unreadable certificate gives an empty string.
std::string TestCertificates::sha256(const std::string& name) const {
  const std::string text = read_text(pem(name));
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                    static_cast<unsigned>(text.size())};
  gnutls_datum_t der{};
  if (gnutls_pem_base64_decode2("CERTIFICATE", &in, &der) < 0) return "";
  unsigned char digest[32];
  std::size_t size = sizeof digest;
  const int result = gnutls_fingerprint(GNUTLS_DIG_SHA256, &der, digest, &size);
  // The decoder allocated der.data, so it is released here, before the result is tested, on both
  // paths.
  gnutls_free(der.data);
  if (result < 0) return "";
  std::string hex;
  char two[3];
  for (std::size_t i = 0; i < size; ++i) {
    // Two digits for each byte keep leading zeros: 10 becomes 0a, and 32 bytes make 64 characters.
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

bool collector_available() {
  return ::access(rsyslogd, X_OK) == 0 && ::access(certtool, X_OK) == 0 &&
         std::filesystem::exists("/usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_gtls.so") &&
         std::filesystem::exists("/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so");
}

// Only writes the configuration; nothing runs until start(). The certificates are read for their
// paths here and the pointer is not kept. It must not be null for RELPS.
RsyslogCollector::RsyslogCollector(const std::string& folder, CollectorKind kind,
                                   std::uint16_t port, const TestCertificates* certificates,
                                   const std::string& server)
    : folder_(folder), received_(folder + "/received.txt"), config_(folder + "/rsyslog.conf"),
      port_(port) {
  std::filesystem::create_directories(folder_ + "/work");
  const std::string p = std::to_string(port);
  std::string conf = "global(workDirectory=\"" + folder_ + "/work\"";
  // The imtcp TLS driver takes its certificate files from these global settings, while imrelp gets
  // them on its own input below.
  if (certificates != nullptr && kind == CollectorKind::TLS)
    conf += " defaultNetstreamDriverCAFile=\"" + certificates->pem("ca") +
            "\" defaultNetstreamDriverCertFile=\"" + certificates->pem(server) +
            "\" defaultNetstreamDriverKeyFile=\"" + certificates->key(server) + "\"";
  conf += ")\n";
  // Direct: a message is in the file before the collector acknowledges it
  // (RELP) or reads the next one, so that a killed collector loses nothing
  // it answered for.
  conf += "main_queue(queue.type=\"Direct\")\n";
  switch (kind) {
    case CollectorKind::TCP:
      conf += "module(load=\"imtcp\")\ninput(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + p +
              "\")\n";
      break;
    case CollectorKind::TLS:
      // With anon the collector does not authenticate the client, so none of the test certificates
      // is needed on that side.
      conf += "module(load=\"imtcp\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\" "
              "streamDriver.authMode=\"anon\")\n"
              "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + p + "\")\n";
      break;
    case CollectorKind::RELP:
      conf += "module(load=\"imrelp\")\ninput(type=\"imrelp\" address=\"127.0.0.1\" port=\"" + p +
              "\")\n";
      break;
    case CollectorKind::RELPS:
      conf += "module(load=\"imrelp\")\ninput(type=\"imrelp\" address=\"127.0.0.1\" port=\"" + p +
              "\" tls=\"on\" tls.caCert=\"" + certificates->pem("ca") + "\" tls.myCert=\"" +
              certificates->pem(server) + "\" tls.myPrivKey=\"" + certificates->key(server) +
              "\" tls.authMode=\"certvalid\")\n";
      break;
  }
  // The doubled backslash puts \n into the configuration as two characters, which rsyslogd turns
  // into a line break. Flushing at the end of each transaction, without asynchronous writing, lets
  // lines() see messages while the daemon still runs.
  conf += "template(name=\"text\" type=\"string\" string=\"%msg%\\n\")\n"
          "if $app-name == \"AUDIT\" then action(type=\"omfile\" file=\"" + received_ +
          "\" template=\"text\" flushOnTXEnd=\"on\" asyncWriting=\"off\")\n";
  write_text(config_, conf);
}

RsyslogCollector::~RsyslogCollector() { stop(SIGKILL); }

// The empty dev_dir and the false flag mean no private namespaces, so the daemon shares the test's
// loopback. If rsyslogd exits early, the wait still lasts the full 10 seconds before returning
// false.
bool RsyslogCollector::start() {
  process_ = std::make_unique<Process>(
      folder_,
      std::vector<std::string>{rsyslogd, "-n", "-f", config_, "-i", folder_ + "/work/rsyslogd.pid"},
      Process::Options{"", false, folder_ + "/rsyslogd-stderr.txt"});
  return wait_until([&] { return tcp_listening(port_); }, 10s);
}

// Does nothing when no process is held. Dropping the object makes running() false, and start() can
// then launch a new daemon with the same port and configuration.
void RsyslogCollector::stop(int signal) {
  if (process_ != nullptr) process_->stop(signal);
  process_.reset();
}

bool RsyslogCollector::running() { return process_ != nullptr && process_->running(); }

// Gives an empty list while the file does not exist yet.
std::vector<std::string> RsyslogCollector::lines() const {
  std::ifstream in(received_);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// Lines seq-1, seq-3, seq-3 with sent 4 give received 3, distinct 2, duplicated 1 and missing 2,
// with first_missing 2.
SequenceCheck check_sequence(const std::vector<std::string>& lines, int sent) {
  SequenceCheck c;
  c.sent = sent;
  std::set<int> seen;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("seq-");
    if (at == std::string::npos) continue;
    ++c.received;
    // Skips the four characters of "seq-"; atoi stops at the first non-digit, so "seq-12 x" gives
    // 12.
    const int seq = std::atoi(line.c_str() + at + 4);
    if (!seen.insert(seq).second) {
      // Zero means no duplicate so far, which works because event numbers start at 1.
      if (c.first_duplicate == 0) c.first_duplicate = seq;
      c.last_duplicate = seq;
    }
  }
  c.distinct = static_cast<int>(seen.size());
  c.duplicated = c.received - c.distinct;
  // Only 1 to sent is checked here; a number above sent still counts as received and distinct.
  for (int i = 1; i <= sent; ++i) {
    if (seen.count(i) != 0) continue;
    if (c.missing++ == 0) c.first_missing = i;
  }
  return c;
}

// The ranges appear only when there is something to show. The example above reads "sent 4,
// received 3, distinct 2, duplicated 1 (3 to 3), missing 2 (from 2)".
std::string SequenceCheck::text() const {
  return "sent " + std::to_string(sent) + ", received " + std::to_string(received) +
         ", distinct " + std::to_string(distinct) + ", duplicated " + std::to_string(duplicated) +
         (duplicated > 0 ? " (" + std::to_string(first_duplicate) + " to " +
                               std::to_string(last_duplicate) + ")"
                         : "") +
         ", missing " + std::to_string(missing) +
         (missing > 0 ? " (from " + std::to_string(first_missing) + ")" : "");
}

}  // namespace audit::test
