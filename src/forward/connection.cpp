// A stream to the collector. Every wait is a wait of the clock with a
// deadline, so a collector that is gone, slow or silent costs sleeps, never a
// spin; the stop cuts every wait short. Plain TCP and TLS differ only in the
// table of link functions. TLS goes through our own push function so that the
// bytes handed to the kernel are counted: with SIOCOUTQ they tell how far the
// collector's kernel has acknowledged the stream.
#include "forward/connection.h"

#include <fcntl.h>
#include <gnutls/x509.h>

#include "forward/tls_library.h"
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace audit::forward {

TlsFiles tls_files;

namespace {

// TLS 1.2 at least; certificate key exchange only (no anonymous or PSK
// suites can be agreed, since no such credentials are ever set).
constexpr const char* tls_priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
// Bounds the handshake as a whole: it is given to GnuTLS and also sets the deadline of the loop in
// start_tls. pull_timeout uses it in place of an endless wait.
constexpr unsigned handshake_timeout_ms = 10000;
// The kernel gives up on data the collector has not acknowledged for this
// long, so a silently vanished peer shows as an error, not an endless wait.
constexpr unsigned tcp_user_timeout_ms = 30000;

// Every stat failure counts as absent, not just a missing file.
bool file_exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// The format must hold exactly one %s, which takes the detail; fixed texts come in as the detail
// of a plain "%s". A text too long for the buffer is cut and still terminated.
void say(char* why, std::size_t why_size, const char* format, const char* detail) {
  std::snprintf(why, why_size, format, detail);
}

// What the session's collector must show, for verify_peer; one a
// connection, reached through the session's pointer.
struct PeerCheck {
  // Borrowed from the caller of open, so it must stay alive until the handshake ends.
  const Destination* destination = nullptr;
  // Empty until verify_peer rejects the certificate. start_tls relies on that to tell a failed
  // check from other handshake errors.
  char why[400] = {};
};

// The leaf certificate of the session; false when there is none.
bool peer_certificate(gnutls_session_t session, gnutls_x509_crt_t& certificate,
                      const gnutls_datum_t*& der) {
  // On true the caller owns the certificate and must deinit it; on false nothing is left to free.
  // The DER data belongs to the session in both cases. Entry 0 of the list is the collector's own
  // certificate, and the ones after it are its issuers.
  unsigned int count = 0;
  der = tls_library().gnutls_certificate_get_peers(session, &count);
  if (der == nullptr || count == 0 || tls_library().gnutls_x509_crt_init(&certificate) < 0) return false;
  if (tls_library().gnutls_x509_crt_import(certificate, &der[0], GNUTLS_X509_FMT_DER) >= 0) return true;
  tls_library().gnutls_x509_crt_deinit(certificate);
  return false;
}

// Runs inside the handshake, so that nothing is sent to a collector that
// failed. A pinned certificate is its own trust: it must hash to the pin and
// be within its dates, and no chain is asked for. Otherwise the chain must
// lead to the CA (dates checked on the way) and the certificate must name
// the DNS name given, or else the address as an iPAddress.
int verify_peer(gnutls_session_t session) {
  // The pointer is the one start_tls stored with gnutls_session_set_ptr, which is how this plain
  // callback learns the destination.
  auto* check = static_cast<PeerCheck*>(tls_library().gnutls_session_get_ptr(session));
  const Destination& d = *check->destination;
  gnutls_x509_crt_t certificate;
  const gnutls_datum_t* der = nullptr;
  if (!peer_certificate(session, certificate, der)) {
    std::snprintf(check->why, sizeof check->why, "%s", "the collector showed no certificate");
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  bool ok = false;
  if (d.pinned) {
    unsigned char digest[fingerprint_size];
    std::size_t digest_size = sizeof digest;
    const std::time_t now = std::time(nullptr);
    // The hash covers the DER bytes as received. The size test comes before memcmp, so a digest of
    // another length is a mismatch and is never compared.
    if (tls_library().gnutls_fingerprint(GNUTLS_DIG_SHA256, &der[0], digest, &digest_size) < 0 ||
        digest_size != fingerprint_size || std::memcmp(digest, d.fingerprint, fingerprint_size) != 0)
      std::snprintf(check->why, sizeof check->why, "%s", "the certificate is not the pinned one");
    else if (tls_library().gnutls_x509_crt_get_activation_time(certificate) > now ||
             now >= tls_library().gnutls_x509_crt_get_expiration_time(certificate))
      std::snprintf(check->why, sizeof check->why, "%s", "the pinned certificate is outside its dates");
    else
      ok = true;
  } else {
    unsigned status = 0;
    // A negative return means the check itself could not be done, and the status may then still be
    // 0, which would read as trusted. Setting the invalid flag forces the rejecting branch.
    if (tls_library().gnutls_certificate_verify_peers2(session, &status) < 0) status = GNUTLS_CERT_INVALID;
    if (status != 0) {
      gnutls_datum_t text{};
      // The library allocates this text, so it is released through the library's own free pointer.
      if (tls_library().gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
        std::snprintf(check->why, sizeof check->why, "%s", reinterpret_cast<const char*>(text.data));
        (*tls_library().free)(text.data);
      } else {
        std::snprintf(check->why, sizeof check->why, "%s", "the certificate is not trusted");
      }
    } else if (d.peer_name[0] != '\0') {
      ok = tls_library().gnutls_x509_crt_check_hostname2(certificate, d.peer_name, 0) != 0;
      if (!ok) std::snprintf(check->why, sizeof check->why, "the certificate does not name %s", d.peer_name);
    } else {
      // The address goes in as raw bytes in network order, 4 for IPv4 or 16 for IPv6, the form in
      // which a certificate stores an iPAddress.
      unsigned char raw[16];
      unsigned size = 4;
      if (d.address.ss_family == AF_INET6) {
        std::memcpy(raw, &reinterpret_cast<const sockaddr_in6*>(&d.address)->sin6_addr, 16);
        size = 16;
      } else {
        std::memcpy(raw, &reinterpret_cast<const sockaddr_in*>(&d.address)->sin_addr, 4);
      }
      ok = tls_library().gnutls_x509_crt_check_ip(certificate, raw, size, 0) != 0;
      if (!ok) std::snprintf(check->why, sizeof check->why, "the certificate does not name %s", d.host_text);
    }
  }
  tls_library().gnutls_x509_crt_deinit(certificate);
  // A nonzero return makes GnuTLS abort the handshake. start_tls then finds the reason in the why
  // text.
  return ok ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}


}  // namespace

bool load_tls_files(gnutls_certificate_credentials_t& credentials, char* why,
                    std::size_t why_size) {
  credentials = nullptr;
  if (!load_tls_library()) {
    say(why, why_size, "%s", "Cannot load the TLS library libgnutls.so.30");
    return false;
  }
  if (tls_library().gnutls_certificate_allocate_credentials(&credentials) < 0) {
    credentials = nullptr;
    say(why, why_size, "%s", "no memory for TLS credentials");
    return false;
  }
  bool ok = true;
  if (tls_library().gnutls_certificate_set_x509_trust_file(credentials, tls_files.ca,
                                                           GNUTLS_X509_FMT_PEM) <= 0) {
    say(why, why_size, "Cannot use %s: no CA certificate could be read from it", tls_files.ca);
    ok = false;
  } else {
    const bool has_certificate = file_exists(tls_files.certificate);
    const bool has_key = file_exists(tls_files.key);
    if (has_certificate != has_key) {
      say(why, why_size, "Cannot use %s: a client certificate needs both it and its key",
          has_certificate ? tls_files.certificate : tls_files.key);
      ok = false;
    } else if (has_certificate && tls_library().gnutls_certificate_set_x509_key_file(
                                      credentials, tls_files.certificate, tls_files.key,
                                      GNUTLS_X509_FMT_PEM) < 0) {
      say(why, why_size, "Cannot use %s: the certificate and key do not load as a pair",
          tls_files.certificate);
      ok = false;
    }
  }
  if (!ok) {
    tls_library().gnutls_certificate_free_credentials(credentials);
    credentials = nullptr;
  }
  return ok;
}

bool check_tls_files(char* why, std::size_t why_size) {
  gnutls_certificate_credentials_t credentials;
  if (!load_tls_files(credentials, why, why_size)) return false;
  tls_library().gnutls_certificate_free_credentials(credentials);
  return true;
}

// The link functions reach the connection's insides through this one friend.
struct LinkAccess {
  static long plain_write(Connection& c, const char* data, std::size_t length, char* why,
                          std::size_t why_size) {
    const ssize_t n = ::send(c.fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.written_ += static_cast<std::uint64_t>(n);
      return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    say(why, why_size, "%s", n == 0 ? "the collector takes nothing" : std::strerror(errno));
    return -1;
  }
  static long plain_read(Connection& c, char* buffer, std::size_t size, bool& clean, char* why,
                         std::size_t why_size) {
    const ssize_t got = ::recv(c.fd_, buffer, size, MSG_DONTWAIT);
    if (got > 0) return got;
    if (got == 0) {
      clean = true;
      say(why, why_size, "%s", "closed by the collector");
      return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    clean = false;
    say(why, why_size, "%s", std::strerror(errno));
    return -1;
  }
  static bool plain_pending(const Connection&) { return false; }
  static bool plain_shutdown(Connection& c) { return ::shutdown(c.fd_, SHUT_WR) == 0; }
  static void plain_release(Connection&) {}

  static long tls_write(Connection& c, const char* data, std::size_t length, char* why,
                        std::size_t why_size) {
    const ssize_t n = tls_library().gnutls_record_send(c.session_, data, length);
    if (n > 0) return n;
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return 0;
    std::snprintf(why, why_size, "%s", tls_library().gnutls_strerror(static_cast<int>(n)));
    return -1;
  }
  static long tls_read(Connection& c, char* buffer, std::size_t size, bool& clean, char* why,
                       std::size_t why_size) {
    long total = 0;
    for (;;) {
      const ssize_t got = tls_library().gnutls_record_recv(c.session_, buffer + total,
                                                           size - static_cast<std::size_t>(total));
      if (got > 0) {
        total += got;
        if (static_cast<std::size_t>(total) == size) return total;
        continue;
      }
      if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) return total;
      // A TLS 1.3 ticket or a warning alert is no break.
      if (got < 0 && !tls_library().gnutls_error_is_fatal(static_cast<int>(got))) continue;
      // Answers that came just before the close are handed out first; the
      // close shows again at the next call.
      if (total > 0) return total;
      // close_notify, or the socket closed without it: either way an orderly
      // end of the stream, not a reset.
      clean = got == 0 || got == GNUTLS_E_PREMATURE_TERMINATION;
      if (got == 0)
        say(why, why_size, "%s", "closed by the collector");
      else
        std::snprintf(why, why_size, "%s", tls_library().gnutls_strerror(static_cast<int>(got)));
      return -1;
    }
  }
  static bool tls_pending(const Connection& c) {
    return tls_library().gnutls_record_check_pending(c.session_) > 0;
  }
  static bool tls_shutdown(Connection& c) {
    for (int tries = 0; tries < 20; ++tries) {
      const int result = tls_library().gnutls_bye(c.session_, GNUTLS_SHUT_WR);
      if (result == GNUTLS_E_SUCCESS) return true;
      if (result != GNUTLS_E_AGAIN && result != GNUTLS_E_INTERRUPTED) return false;
      if (c.clock_->wait(c.fd_, POLLOUT, 100, c.stop_) != 1) return false;
    }
    return false;
  }
  static void tls_release(Connection& c) {
    if (c.session_ != nullptr) tls_library().gnutls_deinit(c.session_);
    c.session_ = nullptr;
    if (c.credentials_ != nullptr) tls_library().gnutls_certificate_free_credentials(c.credentials_);
    c.credentials_ = nullptr;
  }

  static ssize_t push(gnutls_transport_ptr_t self, const void* data, std::size_t length) {
    auto* c = static_cast<Connection*>(self);
    const ssize_t sent = ::send(c->fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) c->written_ += static_cast<std::uint64_t>(sent);
    if (sent < 0) tls_library().gnutls_transport_set_errno(c->session_, errno);
    return sent;
  }
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t length) {
    auto* c = static_cast<Connection*>(self);
    const ssize_t got = ::recv(c->fd_, data, length, MSG_DONTWAIT);
    if (got < 0) tls_library().gnutls_transport_set_errno(c->session_, errno);
    return got;
  }
  static int pull_timeout(gnutls_transport_ptr_t self, unsigned int ms) {
    auto* c = static_cast<Connection*>(self);
    const int timeout = ms == GNUTLS_INDEFINITE_TIMEOUT ? static_cast<int>(handshake_timeout_ms)
                                                        : static_cast<int>(ms);
    return c->clock_->wait(c->fd_, POLLIN, timeout, c->stop_);
  }
};

const LinkFunctions plain_link{LinkAccess::plain_write, LinkAccess::plain_read,
                               LinkAccess::plain_pending, LinkAccess::plain_shutdown,
                               LinkAccess::plain_release};
const LinkFunctions tls_link{LinkAccess::tls_write, LinkAccess::tls_read, LinkAccess::tls_pending,
                             LinkAccess::tls_shutdown, LinkAccess::tls_release};

OpenResult Connection::open(const Destination& destination, char* why, std::size_t why_size) {
  close();
  written_ = 0;
  link_ = &plain_link;
  fd_ = ::socket(destination.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    say(why, why_size, "%s", std::strerror(errno));
    return OpenResult::FAILED;
  }
  const unsigned user_timeout = tcp_user_timeout_ms;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  // Events go out in batches already: none should wait for the next.
  const int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&destination.address),
                destination.address_length) != 0) {
    if (errno != EINPROGRESS) {
      say(why, why_size, "%s", std::strerror(errno));
      close();
      return OpenResult::FAILED;
    }
    const int ready = clock_->wait(fd_, POLLOUT, connect_timeout_ms, stop_);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready == 1) (void)::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (ready != 1 || error != 0) {
      say(why, why_size, "%s",
          ready == 0 ? "connection timed out" : std::strerror(error != 0 ? error : errno));
      close();
      return OpenResult::FAILED;
    }
  }
  if (!uses_tls(destination.transport)) return OpenResult::OK;
  link_ = &tls_link;
  const OpenResult result = start_tls(destination, why, why_size);
  if (result != OpenResult::OK) close();
  return result;
}

void Connection::adopt(int fd) {
  close();
  written_ = 0;
  link_ = &plain_link;
  fd_ = fd;
}

OpenResult Connection::start_tls(const Destination& destination, char* why,
                                 std::size_t why_size) {
  if (!load_tls_files(credentials_, why, why_size)) return OpenResult::REFUSED;
  const TlsLibrary& tls = tls_library();
  if (tls.gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0) {
    session_ = nullptr;
    say(why, why_size, "%s", "no memory for a TLS session");
    return OpenResult::FAILED;
  }
  const char* error_at = nullptr;
  if (tls.gnutls_priority_set_direct(session_, tls_priorities, &error_at) < 0 ||
      tls.gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) < 0) {
    say(why, why_size, "%s", "TLS set-up failed");
    return OpenResult::REFUSED;
  }
  if (destination.peer_name[0] != '\0')
    (void)tls.gnutls_server_name_set(session_, GNUTLS_NAME_DNS, destination.peer_name,
                                     std::strlen(destination.peer_name));
  PeerCheck check;
  check.destination = &destination;
  tls.gnutls_session_set_ptr(session_, &check);
  tls.gnutls_session_set_verify_function(session_, verify_peer);
  tls.gnutls_transport_set_ptr(session_, this);
  tls.gnutls_transport_set_push_function(session_, LinkAccess::push);
  tls.gnutls_transport_set_pull_function(session_, LinkAccess::pull);
  tls.gnutls_transport_set_pull_timeout_function(session_, LinkAccess::pull_timeout);
  tls.gnutls_handshake_set_timeout(session_, handshake_timeout_ms);

  const long end = clock_->now_ms() + handshake_timeout_ms;
  for (;;) {
    const int result = tls.gnutls_handshake(session_);
    if (result == GNUTLS_E_SUCCESS) {
      // The check lives on this frame only.
      tls.gnutls_session_set_ptr(session_, nullptr);
      return OpenResult::OK;
    }
    if (check.why[0] != '\0') {
      std::snprintf(why, why_size, "TLS verification failed: %s", check.why);
      return OpenResult::REFUSED;
    }
    // A handshake cut short or unanswered is a collector that is starting,
    // stopping or busy: the ordinary backoff, not the certificate's longest
    // wait, or a restart of the collector would cost a minute.
    if (result != GNUTLS_E_AGAIN && result != GNUTLS_E_INTERRUPTED) {
      std::snprintf(why, why_size, "TLS handshake failed: %s", tls.gnutls_strerror(result));
      return OpenResult::FAILED;
    }
    const long left = end - clock_->now_ms();
    const short events = tls.gnutls_record_get_direction(session_) == 1 ? POLLOUT : POLLIN;
    if (left <= 0 || clock_->wait(fd_, events, static_cast<int>(left), stop_) != 1) {
      say(why, why_size, "%s", "TLS handshake failed: no answer in time");
      return OpenResult::FAILED;
    }
  }
}

bool Connection::write_all(const char* data, std::size_t length, char* why,
                           std::size_t why_size) {
  std::size_t done = 0;
  while (done < length) {
    if (fd_ < 0) {
      say(why, why_size, "%s", "not connected");
      return false;
    }
    const long n = link_->write(*this, data + done, length - done, why, why_size);
    if (n < 0) return false;
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (clock_->wait(fd_, POLLOUT, write_timeout_ms, stop_) != 1) {
      say(why, why_size, "%s", stop_.requested() ? "stopping" : "the collector takes nothing");
      return false;
    }
  }
  return true;
}

long Connection::read_available(char* buffer, std::size_t size, bool& clean, char* why,
                                std::size_t why_size) {
  clean = false;
  if (fd_ < 0) {
    say(why, why_size, "%s", "not connected");
    return -1;
  }
  return link_->read(*this, buffer, size, clean, why, why_size);
}

int Connection::wait_readable(int timeout_ms) {
  if (fd_ < 0) return -1;
  if (link_->pending(*this)) return 1;
  return clock_->wait(fd_, POLLIN, timeout_ms, stop_);
}

std::uint64_t Connection::bytes_unacknowledged() const {
  int queued = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return written_;
  // A reset empties the send queue without anything having been
  // acknowledged: the count is good only while the connection is open, or
  // closed by the collector's FIN alone. Looked at after the count, so that
  // a reset cannot slip in between. (A socketpair in the tests has no TCP
  // state: its queue is all there is.)
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    int type = 0;
    socklen_t type_length = sizeof type;
    const bool local = ::getsockopt(fd_, SOL_SOCKET, SO_DOMAIN, &type, &type_length) == 0 &&
                       type == AF_UNIX;
    return local ? static_cast<std::uint64_t>(queued) : written_;
  }
  if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) return written_;
  return static_cast<std::uint64_t>(queued);
}

const char* Connection::protocol() const {
  if (session_ == nullptr) return "";
  const char* name =
      tls_library().gnutls_protocol_get_name(tls_library().gnutls_protocol_get_version(session_));
  return name != nullptr ? name : "";
}

void Connection::close(bool polite) {
  // close_notify, waiting briefly: the collector logs a rude end.
  if (polite && fd_ >= 0 && session_ != nullptr) (void)link_->shutdown(*this);
  link_->release(*this);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  link_ = &plain_link;
}

}  // namespace audit::forward
