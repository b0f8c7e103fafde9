// The position file is written next to its temporary through a descriptor of
// its folder, with O_NOFOLLOW and O_EXCL, so that a link planted in the
// folder cannot send the daemon's writes elsewhere; a crash at any point
// leaves either the old line or the new one.
#include "forward/position_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace audit::forward {

namespace {

constexpr int format_version = 1;

// The loop stops at the first mismatch, and a NUL matches neither a digit nor a slash, so a
// shorter text is not read past its end. Only the shape counts, not the calendar: 9999/99/99
// passes.
bool is_day(const char* text) {
  static constexpr char shape[] = "dddd/dd/dd";
  for (int i = 0; i < 10; ++i) {
    const char c = text[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != '/') return false;
  }
  return text[10] == '\0';
}

}  // namespace

std::size_t format_position(const log::ReadPosition& p, char* out, std::size_t size) {
  const int n = std::snprintf(out, size, "%d %s %" PRIu64 " %" PRIu64 " %" PRIu32 " %016" PRIx64
                                         " %016" PRIx64 "\n",
                              format_version, p.day, p.offset, p.lines, p.head_length,
                              p.head_hash, p.line_hash);
  // snprintf returns the length the whole line would need, so `size` or more means the line was
  // cut.
  return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}

bool parse_position(const char* text, log::ReadPosition& out) {
  log::ReadPosition p;
  int version = 0;
  char day[16] = {};
  int consumed = 0;
  if (std::sscanf(text, "%d %15s %" SCNu64 " %" SCNu64 " %" SCNu32 " %16" SCNx64 " %16" SCNx64 "%n",
                  &version, day, &p.offset, &p.lines, &p.head_length, &p.head_hash, &p.line_hash,
                  &consumed) != 7)
    return false;
  if (version != format_version || !is_day(day) || p.head_length > log::head_hash_length ||
      p.head_length > p.offset || (text[consumed] != '\n' && text[consumed] != '\0'))
    return false;
  if ((p.offset == 0) != (p.lines == 0)) return false;
  std::memcpy(p.day, day, sizeof p.day);
  // Only the line as it was written, whole: a file cut short, a hash cut to
  // fewer digits or a number written otherwise is damage, not a position.
  char again[256];
  const std::size_t length = format_position(p, again, sizeof again);
  if (length == 0 || std::strcmp(text, again) != 0) return false;
  out = p;
  return true;
}

void position_file_name(const Destination& destination, char* out, std::size_t size) {
  char host[sizeof destination.host_text];
  std::snprintf(host, sizeof host, "%s", destination.host_text);
  const std::size_t length = std::strlen(host);
  const char* shown = host;
  // The brackets are cut in the copy: "[::1]" has length 5, so host[4] becomes the NUL and `shown`
  // starts at host[1], giving "::1".
  if (length >= 2 && host[0] == '[') {
    host[length - 1] = '\0';
    shown = host + 1;
  }
  std::snprintf(out, size, "%s-%s-%u", transport_name(destination.transport), shown,
                static_cast<unsigned>(destination.port));
}

PositionFile::~PositionFile() {
  if (folder_ >= 0) ::close(folder_);
}

bool PositionFile::open(const char* folder, const char* name, char* why, std::size_t why_size) {
  std::snprintf(name_, sizeof name_, "%s", name);
  std::snprintf(path_, sizeof path_, "%s/%s", folder, name);
  // An existing entry passes here whatever it is; the open below refuses what is not a folder.
  // mkdir makes just the last part of the path, so its parent must exist.
  if (::mkdir(folder, 0700) != 0 && errno != EEXIST) {
    std::snprintf(why, why_size, "Cannot make %s: %s", folder, std::strerror(errno));
    return false;
  }
  folder_ = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_ < 0) {
    std::snprintf(why, why_size, "Cannot open %s: %s", folder, std::strerror(errno));
    return false;
  }
  return true;
}

PositionLoad PositionFile::load(log::ReadPosition& out) const {
  if (folder_ < 0) return PositionLoad::DAMAGED;
  const int fd = ::openat(folder_, name_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? PositionLoad::NONE : PositionLoad::DAMAGED;
  char text[256];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return PositionLoad::DAMAGED;
  text[n] = '\0';
  // A NUL inside would hide what follows it from the parser.
  if (std::memchr(text, '\0', static_cast<std::size_t>(n)) != nullptr) return PositionLoad::DAMAGED;
  return parse_position(text, out) ? PositionLoad::LOADED : PositionLoad::DAMAGED;
}

bool PositionFile::save(const log::ReadPosition& position, char* why, std::size_t why_size) {
  char text[256];
  const std::size_t length = format_position(position, text, sizeof text);
  // The 8 extra bytes hold ".tmp" and its NUL, so the temporary name is never cut back to name_
  // itself.
  char temporary[sizeof name_ + 8];
  std::snprintf(temporary, sizeof temporary, "%s.tmp", name_);
  if (folder_ < 0 || length == 0) {
    std::snprintf(why, why_size, "%s", "no folder");
    return false;
  }
  int fd = ::openat(folder_, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left by a daemon that died while writing it.
    (void)::unlinkat(folder_, temporary, 0);
    // Tried once more only; a second failure is reported like any other.
    fd = ::openat(folder_, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    std::snprintf(why, why_size, "%s", std::strerror(errno));
    return false;
  }
  const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
  // Kept now because close may change errno.
  const int write_error = errno;
  const bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  // The sync must come before the rename, or a crash could leave the final name on a file whose
  // bytes never reached the disk. On failure the old position file stays in place.
  if (!synced || ::renameat(folder_, temporary, folder_, name_) != 0) {
    std::snprintf(why, why_size, "%s", std::strerror(written ? errno : write_error));
    (void)::unlinkat(folder_, temporary, 0);
    return false;
  }
  (void)::fsync(folder_);
  return true;
}

}  // namespace audit::forward
