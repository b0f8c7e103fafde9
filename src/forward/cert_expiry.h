// src/forward/cert_expiry.h: when the forwarder's TLS certificates run out
// (every certificate of the CA file and of the client certificate file), and
// whether the daily warning about it is due; used by the stream forms.
#pragma once

#include <cstddef>
#include <ctime>
#include <span>

namespace audit::forward {

constexpr std::time_t expiry_warning_before = 30 * 86400;  // warn this long ahead
constexpr std::time_t expiry_warning_every = 86400;        // and at most this often

// The certificate that runs out first.
struct CertificateExpiry {
  std::time_t expires = 0;
  const char* path = nullptr;  // the file holding it: one of the paths given
  int index = 0;               // its place in that file, from 1
  int in_file = 0;             // certificates in that file
  int certificates = 0;        // certificates read in all the files
};

// Reads every PEM certificate of each file (a null or empty path is
// skipped). false with the reason in `why` when the TLS library cannot be
// loaded, a file cannot be read, holds no certificate, or holds one that
// does not parse, or no file is given; `out` is then unchanged.
[[nodiscard]] bool earliest_expiry(std::span<const char* const> paths, CertificateExpiry& out,
                                   char* why, std::size_t why_size);

// Whether to warn at `now` about a certificate running out at `expires`,
// when the last warning was at `last_warning` (0: never): from 30 days
// before it (and after it), at most once a day. A clock set back before the
// last warning makes it due again.
[[nodiscard]] bool expiry_warning_due(std::time_t expires, std::time_t now,
                                      std::time_t last_warning);

// The warning line for the system log into `out` (terminated, cut to fit):
//   Certificate expires in 12 days (2027-01-14 10:00:00 UTC): files/remote/ca.pem
//   Certificate expired 3 days ago (...): files/remote/client.pem, certificate 2
// "certificate N" only when the file holds more than one. Returns the length.
std::size_t format_expiry_warning(const CertificateExpiry& expiry, std::time_t now, char* out,
                                  std::size_t size);

}  // namespace audit::forward
