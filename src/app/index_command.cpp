#include "app/index_command.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "app/run_setup.h"
#include "base/cores.h"
#include "base/run_settings.h"
#include "log/day_digest.h"
#include "log/field_scan.h"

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

bool has_valid_digest(int date) {
  return log::day_digest_valid(date / 10000, date / 100 % 100, date % 100);
}

// Digests one day; false with its line for standard error in `message`.
bool digest_day(int date, char* message, std::size_t size) {
  const int year = date / 10000, month = date / 100 % 100, day = date % 100;
  log::DigestImage image;
  const char* reason = nullptr;
  if (!log::build_day_digest(year, month, day, image, reason)) {
    std::snprintf(message, size, "auditreport INDEX: db/audit/%04d/%02d/%02d.gz %s: not digested\n",
                  year, month, day, reason);
    return false;
  }
  if (!write_digest(year, month, day, image)) {
    std::snprintf(message, size, "auditreport INDEX: db/index/%04d/%02d/%02d could not be written: %s\n",
                  year, month, day, std::strerror(errno));
    return false;
  }
  return true;
}

// The days `first`, `first + step`, ... of `days`, each failure's line
// written to `fd`, prefixed by its date so that the lines can be put in order.
void digest_share(const DayList& days, std::size_t first, std::size_t step, int fd) {
  char message[256];
  char line[300];
  for (std::size_t i = first; i < days.size; i += step) {
    if (digest_day(days.days[i], message, sizeof message)) continue;
    const int n = std::snprintf(line, sizeof line, "%08d%s", days.days[i], message);
    if (n > 0) (void)write_all(fd, reinterpret_cast<const unsigned char*>(line),
                               static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
  }
}

// The days digested by worker processes, one a usable core: a year is
// inflated and deflated again, which the days can do apart. Each writes only
// its own days' files; the failures' lines come back through a pipe. False
// when no worker could be started (the caller then does it all).
bool digest_in_workers(const DayList& todo, std::string_view& errors, std::string& collected) {
  const int cores = base::usable_cores();
  std::size_t workers = static_cast<std::size_t>(cores > 16 ? 16 : cores);
  if (workers > todo.size) workers = todo.size;
  if (workers < 2 || base::serial()) return false;
  pid_t pids[16];
  int pipes[16];
  const pid_t parent = ::getpid();
  std::size_t started = 0;
  for (; started < workers; ++started) {
    int ends[2];
    if (::pipe(ends) != 0) break;
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      break;
    }
    if (pid == 0) {
      // A worker ends with the run: killed, INDEX leaves none behind.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
      ::close(ends[0]);
      for (std::size_t k = 0; k < started; ++k) ::close(pipes[k]);
      digest_share(todo, started, workers, ends[1]);
      ::_exit(0);
    }
    ::close(ends[1]);
    pids[started] = pid;
    pipes[started] = ends[0];
  }
  if (started < workers) {
    // Fewer workers than planned: their shares would be missed; the rest
    // is left to the caller, which finds what is still not valid.
    for (std::size_t k = 0; k < started; ++k) ::kill(pids[k], SIGKILL);
  }
  for (std::size_t k = 0; k < started; ++k) {
    char buf[4096];
    for (;;) {
      const ssize_t got = ::read(pipes[k], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      collected.append(buf, static_cast<std::size_t>(got));
    }
    ::close(pipes[k]);
    int status = 0;
    while (::waitpid(pids[k], &status, 0) < 0 && errno == EINTR) {
    }
  }
  errors = collected;
  return started == workers;
}

}  // namespace

base::ExitStatus index_closed_days() {
  // A digest's domain table is what the count per domain over every code
  // without a selection leaves of its day: that request, set up as a report
  // would be, makes the tables.
  char period[] = "1", offset[] = "0", selector[] = "sum;sms", domains[] = "*";
  char* words[] = {nullptr, period, offset, selector, domains, nullptr};
  // Of the options before the word, -M would make it a page, which has
  // other words and reads no digest; -l chooses the catalogue, as it would
  // for the reports.
  base::run_settings.mobile = 0;
  if (parse_report_request(5, words, 1)) install_report(base::run_settings);
  log::FieldSeparator = '\t';
  DayList list;
  find_compressed_days(list);
  if (list.failed) {
    std::fprintf(stderr, "auditreport INDEX: out of memory listing db/audit\n");
    return base::ExitStatus::nothing;
  }
  std::sort(list.days, list.days + list.size);
  const int today = current_day();
  // The days still to digest: not today, and without a valid digest.
  DayList todo;
  for (std::size_t i = 0; i < list.size; ++i) {
    const int date = list.days[i];
    if (date == today || has_valid_digest(date)) continue;
    todo.add(date);
  }
  if (todo.failed) {
    std::fprintf(stderr, "auditreport INDEX: out of memory listing db/audit\n");
    return base::ExitStatus::nothing;
  }
  std::string collected;
  std::string_view errors;
  bool every_day_valid = true;
  if (!digest_in_workers(todo, errors, collected)) {
    char message[256];
    for (std::size_t i = 0; i < todo.size; ++i) {
      const int date = todo.days[i];
      if (has_valid_digest(date)) continue;
      if (!digest_day(date, message, sizeof message)) {
        std::fputs(message, stderr);
        every_day_valid = false;
      }
    }
    return every_day_valid ? base::ExitStatus::ok : base::ExitStatus::nothing;
  }
  // The workers' lines in date order; a day a worker left without a valid
  // digest and without a line (it died) gets one here.
  for (std::size_t i = 0; i < todo.size; ++i) {
    const int date = todo.days[i];
    char key[16];
    std::snprintf(key, sizeof key, "%08d", date);
    bool reported = false;
    for (std::size_t at = 0; at < errors.size();) {
      std::size_t end = errors.find('\n', at);
      end = end == std::string_view::npos ? errors.size() : end + 1;
      const std::string_view line = errors.substr(at, end - at);
      if (line.size() > 8 && line.substr(0, 8) == key) {
        std::fwrite(line.data() + 8, 1, line.size() - 8, stderr);
        reported = true;
      }
      at = end;
    }
    if (!has_valid_digest(date)) {
      every_day_valid = false;
      if (!reported)
        std::fprintf(stderr, "auditreport INDEX: db/audit/%04d/%02d/%02d.gz: not digested\n",
                     date / 10000, date / 100 % 100, date % 100);
    }
  }
  return every_day_valid ? base::ExitStatus::ok : base::ExitStatus::nothing;
}

}  // namespace audit::app
