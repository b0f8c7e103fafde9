#include "app/index_command.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/day_digest.h"

namespace audit::app {

namespace {

// Days as yyyymmdd numbers, sorted so that the messages come in date order.
struct DayList {
  int* days = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  bool failed = false;
  DayList() = default;
  DayList(const DayList&) = delete;
  DayList& operator=(const DayList&) = delete;
  ~DayList() { std::free(days); }
  void add(int day) {
    if (size == capacity) {
      const std::size_t grown = capacity == 0 ? 512 : capacity * 2;
      void* bigger = std::realloc(days, grown * sizeof(int));
      if (bigger == nullptr) {
        failed = true;
        return;
      }
      days = static_cast<int*>(bigger);
      capacity = grown;
    }
    days[size++] = day;
  }
};

// The number a name of exactly `digits` decimal digits (and `suffix` after
// them) gives, or -1.
int number_named(const char* name, int digits, const char* suffix) {
  int value = 0;
  for (int i = 0; i < digits; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    value = value * 10 + (name[i] - '0');
  }
  return std::strcmp(name + digits, suffix) == 0 ? value : -1;
}

// Calls `each(name)` for every entry of `path` but the dot entries.
template <class Each>
void for_each_entry(const char* path, Each each) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) each(entry->d_name);
  ::closedir(dir);
}

void find_compressed_days(DayList& list) {
  for_each_entry("db/audit", [&](const char* year_name) {
    const int year = number_named(year_name, 4, "");
    if (year < 0) return;
    char year_path[32];
    std::snprintf(year_path, sizeof year_path, "db/audit/%04d", year);
    for_each_entry(year_path, [&](const char* month_name) {
      const int month = number_named(month_name, 2, "");
      if (month < 1 || month > 12) return;
      char month_path[40];
      std::snprintf(month_path, sizeof month_path, "%s/%02d", year_path, month);
      for_each_entry(month_path, [&](const char* day_name) {
        const int day = number_named(day_name, 2, ".gz");
        if (day >= 1 && day <= 31) list.add(year * 10000 + month * 100 + day);
      });
    });
  });
}

// The day db/audit/.current names as yyyymmdd, or 0 when it names none: no
// day is then today, and every compressed one is closed.
int current_day() {
  char target[81];
  const ssize_t length = ::readlink("db/audit/.current", target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = '\0';
  int year = 0, month = 0, day = 0;
  if (std::sscanf(target, "%d/%d/%d", &year, &month, &day) != 3) return 0;
  return year * 10000 + month * 100 + day;
}

// Makes `path` a folder of mode 0755 when it is missing.
bool make_folder(const char* path) {
  if (::mkdir(path, 0755) == 0) return ::chmod(path, 0755) == 0;
  struct stat st {};
  return errno == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// The digest into place: a temporary file beside it, synced, then renamed,
// so that a reader finds the old file, none, or the whole new one.
bool write_digest(int year, int month, int day, const log::DigestImage& image) {
  char path[64];
  std::snprintf(path, sizeof path, "db/index/%04d", year);
  if (!make_folder("db/index") || !make_folder(path)) return false;
  std::snprintf(path, sizeof path, "db/index/%04d/%02d", year, month);
  if (!make_folder(path)) return false;
  char temporary[96];
  std::snprintf(temporary, sizeof temporary, "db/index/%04d/%02d/.%02d.%ld.tmp", year, month, day,
                static_cast<long>(::getpid()));
  const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Readable by the reports whatever the umask of the service that runs INDEX.
  bool written = ::fchmod(fd, 0644) == 0 && write_all(fd, image.bytes, image.size) &&
                 ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  log::digest_path(year, month, day, path, sizeof path);
  if (written && ::rename(temporary, path) == 0) return true;
  ::unlink(temporary);
  return false;
}

}  // namespace

base::ExitStatus index_closed_days() {
  DayList list;
  find_compressed_days(list);
  if (list.failed) {
    std::fprintf(stderr, "auditreport INDEX: out of memory listing db/audit\n");
    return base::ExitStatus::nothing;
  }
  std::sort(list.days, list.days + list.size);
  const int today = current_day();
  bool every_day_valid = true;
  for (std::size_t i = 0; i < list.size; ++i) {
    const int date = list.days[i];
    if (date == today) continue;
    const int year = date / 10000, month = date / 100 % 100, day = date % 100;
    if (log::day_digest_valid(year, month, day)) continue;
    log::DigestImage image;
    const char* reason = nullptr;
    if (!log::build_day_digest(year, month, day, image, reason)) {
      std::fprintf(stderr, "auditreport INDEX: db/audit/%04d/%02d/%02d.gz %s: not digested\n", year,
                   month, day, reason);
      every_day_valid = false;
    } else if (!write_digest(year, month, day, image)) {
      std::fprintf(stderr, "auditreport INDEX: db/index/%04d/%02d/%02d could not be written: %s\n",
                   year, month, day, std::strerror(errno));
      every_day_valid = false;
    }
  }
  return every_day_valid ? base::ExitStatus::ok : base::ExitStatus::nothing;
}

}  // namespace audit::app
