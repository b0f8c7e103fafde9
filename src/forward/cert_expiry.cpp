// The files are split into their PEM certificate blocks here rather than by
// the library's list import: the loaded function table has the one-
// certificate import, and each block then also keeps its place for the
// warning.
#include "forward/cert_expiry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "forward/tls_library.h"

namespace audit::forward {

namespace {

// The limit is inclusive: a file of exactly 1048576 bytes is still read.
constexpr std::size_t largest_file = 1 << 20;  // far past any bundle of CAs

// Declared apart from its body because GCC does not take the attribute there on a definition. With
// it the compiler checks each format against its arguments.
void say(char* why, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void say(char* why, std::size_t size, const char* format, ...) {
  if (size == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(why, size, format, args);
  va_end(args);
}

// The whole file into `text`, at most largest_file bytes; false with errno
// set (EFBIG when larger).
[[nodiscard]] bool read_whole(const char* path, std::unique_ptr<char[]>& text,
                              std::size_t& length) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Errors are collected here rather than returned at once, so that every path after the open
  // reaches the close.
  int failure = 0;
  // Asked of the open descriptor, not the path, so the size belongs to the file being read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    failure = errno;
  } else if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > largest_file) {
    failure = EFBIG;
  } else {
    const auto size = static_cast<std::size_t>(st.st_size);
    text.reset(new (std::nothrow) char[size + 1]);
    if (text == nullptr) failure = ENOMEM;
    length = 0;
    // One read may give less than asked, so it goes on until `size` bytes are in. A file that
    // shrank since fstat ends the loop with a read of 0, and `length` then holds what really came.
    while (failure == 0 && length < size) {
      const ssize_t n = ::read(fd, text.get() + length, size - length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = errno;
      if (n <= 0) break;
      length += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  // Set only after the close, which may change errno itself; 0 on success.
  errno = failure;
  return failure == 0;
}

// The next certificate block at or after `from`: its start and its length
// through the end line; false when there is none. A block without its end
// line runs to the end of the text, for the import to refuse.
bool next_block(std::string_view text, std::size_t from, std::size_t& start, std::size_t& length) {
  // Other PEM blocks, such as a private key kept in the same file, match neither label and are
  // passed over.
  static constexpr std::string_view begins[] = {"-----BEGIN CERTIFICATE-----",
                                                "-----BEGIN X509 CERTIFICATE-----"};
  start = std::string_view::npos;
  for (const std::string_view b : begins) {
    const std::size_t at = text.find(b, from);
    // npos is the largest value, so a label that is absent never wins and the nearer of two does.
    if (at < start) start = at;
  }
  if (start == std::string_view::npos) return false;
  const std::size_t end = text.find("-----END ", start);
  if (end == std::string_view::npos) {
    length = text.size() - start;
    return true;
  }
  // Skips the 9 characters of "-----END " so that the search meets the closing dashes, not the
  // opening ones. For "-----END CERTIFICATE-----" they are found at end + 20, and the block stops
  // at end + 25.
  const std::size_t close = text.find("-----", end + 9);
  length = (close == std::string_view::npos ? text.size() : close + 5) - start;
  return true;
}

// Falls back to the bare number of seconds when the time has no calendar form or the text does not
// fit.
void utc_text(std::time_t t, char* out, std::size_t size) {
  std::tm parts;
  if (gmtime_r(&t, &parts) == nullptr || std::strftime(out, size, "%F %T UTC", &parts) == 0)
    std::snprintf(out, size, "%lld", static_cast<long long>(t));
}

}  // namespace

// Splits each file with next_block, imports one block at a time and keeps the file's earliest
// expiry, which then competes with the best of the files before it. Results gather in `found` and
// reach `out` only at the very end. out.path is the caller's own pointer, so that string must
// outlive `out`.
bool earliest_expiry(std::span<const char* const> paths, CertificateExpiry& out, char* why,
                     std::size_t why_size) {
  if (!load_tls_library()) {
    say(why, why_size, "%s", "Cannot load the TLS library libgnutls.so.30");
    return false;
  }
  const TlsLibrary& tls = tls_library();
  CertificateExpiry found;
  for (const char* path : paths) {
    if (path == nullptr || path[0] == '\0') continue;
    std::unique_ptr<char[]> text;
    std::size_t length = 0;
    if (!read_whole(path, text, length)) {
      say(why, why_size, "Cannot read %s: %s", path, std::strerror(errno));
      return false;
    }
    const std::string_view all(text.get(), length);
    int index = 0;
    std::size_t start = 0;
    std::size_t block = 0;
    std::time_t file_earliest = 0;
    int file_earliest_index = 0;
    for (std::size_t from = 0; next_block(all, from, start, block); from = start + block) {
      ++index;
      gnutls_x509_crt_t certificate;
      if (tls.gnutls_x509_crt_init(&certificate) < 0) {
        say(why, why_size, "%s", "no memory for a certificate");
        return false;
      }
      // Points into `text` without a copy, so `text` must live through the import. The cast cannot
      // cut the length, since a block is never longer than largest_file.
      gnutls_datum_t datum{reinterpret_cast<unsigned char*>(text.get() + start),
                           static_cast<unsigned>(block)};
      const int imported = tls.gnutls_x509_crt_import(certificate, &datum, GNUTLS_X509_FMT_PEM);
      const std::time_t expires = imported < 0
                                      ? static_cast<std::time_t>(-1)
                                      : tls.gnutls_x509_crt_get_expiration_time(certificate);
      // Released before either result is looked at, so the error returns below leak nothing.
      tls.gnutls_x509_crt_deinit(certificate);
      if (imported < 0) {
        say(why, why_size, "Cannot read certificate %d of %s: %s", index, path,
            tls.gnutls_strerror(imported));
        return false;
      }
      // The library's error value; let through, it would count as a time before 1970 and win as
      // the earliest.
      if (expires == static_cast<std::time_t>(-1)) {
        say(why, why_size, "Cannot read the expiry of certificate %d of %s", index, path);
        return false;
      }
      // The index, not the time, tells whether there is a first one yet, because 0 is itself a
      // possible time.
      if (file_earliest_index == 0 || expires < file_earliest) {
        file_earliest = expires;
        file_earliest_index = index;
      }
    }
    // One file without a certificate fails the whole call, even when others had some.
    if (index == 0) {
      say(why, why_size, "Cannot use %s: it holds no certificate", path);
      return false;
    }
    // Ties go to the file given first: the CA is named before the client's.
    if (found.path == nullptr || file_earliest < found.expires) {
      found.expires = file_earliest;
      found.path = path;
      found.index = file_earliest_index;
      found.in_file = index;
    }
    found.certificates += index;
  }
  if (found.path == nullptr) {
    say(why, why_size, "%s", "No certificate file to read");
    return false;
  }
  out = found;
  return true;
}

// With exactly 2592000 seconds left (30 days) a warning is due; with 2592001 it is not. After a
// warning, the next is due 86400 seconds later.
bool expiry_warning_due(std::time_t expires, std::time_t now, std::time_t last_warning) {
  if (expires - now > expiry_warning_before) return false;
  if (last_warning == 0 || now < last_warning) return true;
  return now - last_warning >= expiry_warning_every;
}

// Whole days are rounded toward zero: 100000 seconds left gives "1 day", 200000 seconds past gives
// "2 days ago". At the very second of expiry it already says "expired less than a day ago".
std::size_t format_expiry_warning(const CertificateExpiry& expiry, std::time_t now, char* out,
                                  std::size_t size) {
  if (size == 0) return 0;
  char when[64];
  const std::time_t left = expiry.expires - now;
  if (left >= 86400) {
    const long long days = left / 86400;
    std::snprintf(when, sizeof when, "expires in %lld %s", days, days == 1 ? "day" : "days");
  } else if (left > 0) {
    std::snprintf(when, sizeof when, "%s", "expires within a day");
  } else if (-left >= 86400) {
    const long long days = -left / 86400;
    std::snprintf(when, sizeof when, "expired %lld %s ago", days, days == 1 ? "day" : "days");
  } else {
    std::snprintf(when, sizeof when, "%s", "expired less than a day ago");
  }
  char date[48];
  utc_text(expiry.expires, date, sizeof date);
  char place[32] = "";
  if (expiry.in_file > 1) std::snprintf(place, sizeof place, ", certificate %d", expiry.index);
  const int n = std::snprintf(out, size, "Certificate %s (%s): %s%s", when, date,
                              expiry.path != nullptr ? expiry.path : "", place);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the length the full line would have had. A line of 120 characters in a buffer
  // of 100 is cut, and 99 is returned.
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

}  // namespace audit::forward
