// Follow mode. The appliance appends to the day file without any locking, so
// the last line may be unfinished when it is read: it is held back until its
// newline arrives, and taken as it stands only when the link has moved on to
// another file (nothing more will come to the old one). Bytes are read with
// read(2) into a block of our own: a file at its end costs one read a second,
// and a line's true length survives NUL bytes inside it.
#include "log/live_log.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/run_settings.h"
#include "log/day_reader.h"
#include "log/day_reader_detail.h"
#include "log/log_stream.h"
#include "log/system_log.h"
#include "tables/name_table.h"

namespace audit::log {

namespace {

constexpr const char* link_path = "db/audit/.current";
constexpr std::size_t target_size = 80;  // a longer target is cut
constexpr int polls_per_link_check = 60;
constexpr std::size_t block_size = 64 * 1024;

using Target = char[target_size + 1];

// The target of the link, cut to target_size; false when there is no link.
bool read_target(Target& target) {
  const ssize_t n = ::readlink(link_path, target, target_size);
  if (n < 0) return false;
  target[n] = '\0';
  return true;
}

// The open live file. Bytes read but not yet handed on wait in the block;
// `offset` is the file position of the first of them.
class LiveFile {
 public:
  LiveFile() : block_(new char[block_size]) {}
  LiveFile(const LiveFile&) = delete;
  LiveFile& operator=(const LiveFile&) = delete;
  ~LiveFile() { close(); }

  bool open() {
    fd_ = ::open(link_path, O_RDONLY | O_CLOEXEC);
    begin_ = end_ = 0;
    offset_ = 0;
    return fd_ >= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] std::uint64_t size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  [[nodiscard]] std::uint64_t offset() const { return offset_; }

  // Whether the file was cut below what has been read of it, or the link's
  // path now names another file. A path that cannot be looked at is neither
  // (the link check deals with a missing link).
  enum class Change : std::uint8_t { NONE, SHRANK, REPLACED };
  [[nodiscard]] Change changed() const {
    struct stat open_file;
    if (fd_ < 0 || ::fstat(fd_, &open_file) != 0) return Change::NONE;
    if (static_cast<std::uint64_t>(open_file.st_size) < offset_ + (end_ - begin_))
      return Change::SHRANK;
    struct stat named;
    if (::stat(link_path, &named) != 0) return Change::NONE;
    if (named.st_ino != open_file.st_ino || named.st_dev != open_file.st_dev)
      return Change::REPLACED;
    return Change::NONE;
  }

  // The next piece as fgets with the reader's buffer would give it: up to and
  // including a newline, at most detail::longest_piece bytes. 0 when what is
  // left has no newline yet (it stays held back).
  std::size_t next_piece(char* line) {
    for (;;) {
      const std::size_t held = end_ - begin_;
      const std::size_t window = held < detail::longest_piece ? held : detail::longest_piece;
      const void* newline = std::memchr(block_.get() + begin_, '\n', window);
      std::size_t length = 0;
      if (newline != nullptr)
        length = static_cast<std::size_t>(static_cast<const char*>(newline) -
                                          (block_.get() + begin_)) + 1;
      else if (held >= detail::longest_piece)
        length = detail::longest_piece;
      if (length > 0) return hand_out(line, length);
      if (!read_more()) return 0;
    }
  }

  // What was held back, as it stands; 0 when nothing was.
  std::size_t rest(char* line) {
    const std::size_t held = end_ - begin_;
    return held > 0 ? hand_out(line, held) : 0;
  }

 private:
  std::size_t hand_out(char* line, std::size_t length) {
    std::memcpy(line, block_.get() + begin_, length);
    line[length] = '\0';
    begin_ += length;
    offset_ += length;
    return length;
  }

  // Appends what the file has behind the block; false when nothing came.
  bool read_more() {
    if (fd_ < 0) return false;
    if (begin_ > 0) {
      std::memmove(block_.get(), block_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      const ssize_t got = ::read(fd_, block_.get() + end_, block_size - end_);
      if (got > 0) {
        end_ += static_cast<std::size_t>(got);
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
  }

  int fd_ = -1;
  std::unique_ptr<char[]> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;
};

// One second of waiting; false only when a test's clock ends following.
bool wait_second(const FollowClock& clock) {
  if (clock.idle != nullptr) return clock.idle();
  ::sleep(1);
  return true;
}

void pause_second(const FollowClock& clock) {
  if (clock.pause != nullptr) {
    clock.pause();
  } else {
    ::sleep(1);
  }
}

// Follows where a line of the file being read ends, with the fingerprints
// that tell, at a restart, whether the file is still the one it was.
struct Tracker {
  ReadPosition at;
  bool in_line = false;  // the last piece did not end its line

  void begin(const char* target) {
    at = ReadPosition{};
    in_line = false;
    if (is_day_name(target)) std::memcpy(at.day, target, sizeof at.day);
  }
  void advance(const char* piece, std::size_t length) {
    if (at.head_length < head_hash_length) {
      const std::size_t take = head_hash_length - at.head_length < length
                                   ? head_hash_length - at.head_length
                                   : length;
      at.head_hash = fnv_hash(at.head_length == 0 ? fnv_start : at.head_hash, piece, take);
      at.head_length += static_cast<std::uint32_t>(take);
    }
    at.line_hash = fnv_hash(in_line ? at.line_hash : fnv_start, piece, length);
    at.offset += length;
    in_line = piece[length - 1] != '\n';
    if (!in_line) ++at.lines;
  }
  [[nodiscard]] bool matches(const ReadPosition& saved) const {
    return at.offset == saved.offset && at.lines == saved.lines &&
           at.head_length == saved.head_length && at.head_hash == saved.head_hash &&
           at.line_hash == saved.line_hash;
  }

  // "YYYY/MM/DD" and nothing else.
  static bool is_day_name(const char* text) {
    static constexpr char shape[] = "dddd/dd/dd";
    for (int i = 0; i < 10; ++i) {
      const char c = text[i];
      if (shape[i] == 'd' ? (c < '0' || c > '9') : c != '/') return false;
    }
    return text[10] == '\0';
  }
};

// The day after `day` ("YYYY/MM/DD"), in place.
void next_day(char* day) {
  std::tm parts{};
  parts.tm_year = std::atoi(day) - 1900;
  parts.tm_mon = std::atoi(day + 5) - 1;
  parts.tm_mday = std::atoi(day + 8) + 1;
  const std::time_t t = timegm(&parts);
  std::tm next;
  gmtime_r(&t, &next);
  char text[32];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d", (next.tm_year + 1900) % 10000,
                (next.tm_mon + 1) % 100, next.tm_mday % 100);
  std::memcpy(day, text, 11);
}

bool file_exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// A finished day as it lies now: the plain file while there is one, else
// its compressed copy (the same bytes once inflated). false when neither.
bool open_day(const char* day, LogStream& stream) {
  char path[64];
  std::snprintf(path, sizeof path, "db/audit/%s", day);
  if (file_exists(path)) {
    stream = LogStream::open_plain(path);
    return stream.ok();
  }
  std::snprintf(path, sizeof path, "db/audit/%s.gz", day);
  if (!file_exists(path)) return false;
  stream = LogStream::open_gzip(path);
  return stream.ok();
}

// Whether the day's file still begins as it did when `saved` was taken.
bool still_matches(const ReadPosition& saved) {
  LogStream stream;
  if (!open_day(saved.day, stream)) return false;
  Tracker tracker;
  tracker.begin(saved.day);
  char piece[detail::line_buffer_size];
  while (tracker.at.offset < saved.offset) {
    const std::size_t length = stream.read_line(piece, detail::line_read_size);
    if (length == 0) return false;
    tracker.advance(piece, length);
  }
  return tracker.matches(saved);
}

struct Follower {
  const FollowClock& clock;
  EventSink sink;
  const FollowOptions& options;
  // Events handed on since the last pause or idle second: a burst goes out
  // at most four at a time, so that a receiver without flow control keeps up.
  int forwarded = 0;
  detail::ReaderContext context;
  LiveFile file;
  Target target = {};
  Tracker tracker;
  // Lines that began before this offset were in the file when it was opened
  // at its end, or were sent before a restart: they only teach names.
  std::uint64_t names_only_until = 0;
  char line[detail::line_buffer_size];

  // The watch of the live file and of the link's folder; -1 without one.
  int watch_fd = -1;
  int file_watch = -1;

  ~Follower() {
    if (watch_fd >= 0) ::close(watch_fd);
  }

  [[nodiscard]] bool watching() const {
    return options.watch_file && clock.idle_watching != nullptr && watch_fd >= 0;
  }

  // The file the link names now, and the folder for the link itself. A
  // watch that cannot be had leaves the once-a-second look alone.
  void watch_live() {
    if (!options.watch_file || clock.idle_watching == nullptr) return;
    if (watch_fd < 0) {
      watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (watch_fd < 0) return;
      if (::inotify_add_watch(watch_fd, "db/audit", IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0) {
        ::close(watch_fd);
        watch_fd = -1;
        return;
      }
    }
    if (file_watch >= 0) (void)::inotify_rm_watch(watch_fd, file_watch);
    file_watch = ::inotify_add_watch(watch_fd, link_path,
                                     IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
  }

  // Takes what the watch saw; true when the link itself was among it.
  bool drain_watch() {
    bool link = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(watch_fd, buffer, sizeof buffer);
      if (n <= 0) return link;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->wd != file_watch && e->len > 0 && std::strcmp(e->name, ".current") == 0) link = true;
        if (e->wd == file_watch && (e->mask & IN_IGNORED) != 0) file_watch = -1;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  Follower(std::uint32_t generation, EventSink consumer, const FollowClock& c,
           const FollowOptions& o)
      : clock(c), sink(consumer), options(o) {
    context.generation = generation;
    context.follow = true;
    context.forward = {options.paced ? paced : unpaced, this};
  }

  static void paced(void* state, EventRecord& record) {
    auto& self = *static_cast<Follower*>(state);
    if (++self.forwarded == 5) {
      pause_second(self.clock);
      self.forwarded = 0;
    }
    self.sink(record);
  }
  static void unpaced(void* state, EventRecord& record) {
    static_cast<Follower*>(state)->sink(record);
  }

  [[nodiscard]] bool stopping() const { return options.stop != nullptr && *options.stop != 0; }

  void publish() {
    if (options.at != nullptr) *options.at = tracker.at;
    if (options.before != nullptr) *options.before = tracker.at;
  }

  // Waits a second at a time for the link and its file; false only when a
  // test's clock ends following.
  bool open_live(bool start_at_end, std::uint64_t names_until = 0) {
    for (;;) {
      if (read_target(target) && file.open()) break;
      if (!wait_second(clock) || stopping()) return false;
      start_at_end = false;
    }
    if (!quiet) report("Reading log %s", target);
    watch_live();
    names_only_until = start_at_end ? file.size() : names_until;
    // A long line cut off at the end of the old file does not go on here.
    context.passing_over_rest = false;
    tables::reset_names();
    reading_extra = false;
    tracker.begin(target);
    publish();
    return true;
  }

  void take(std::uint64_t start, std::size_t length) {
    context.names_only = start < names_only_until;
    if (options.before != nullptr) *options.before = tracker.at;
    // The fingerprints see the line before the reader cuts it into fields.
    tracker.advance(line, length);
    if (options.at != nullptr) *options.at = tracker.at;
    detail::handle_piece(context, line, length);
  }

  [[nodiscard]] bool rewinding() const {
    return options.rewind != nullptr && options.rewind->requested;
  }

  // Reads what the file has; false when nothing complete is left (or
  // reading is to go back).
  bool take_next() {
    if (stopping() || rewinding()) return false;
    const std::uint64_t start = file.offset();
    const std::size_t length = file.next_piece(line);
    if (length == 0) return false;
    take(start, length);
    return true;
  }

  // The old file is done: its held-back last line is taken as it stands.
  bool switch_file() {
    while (take_next()) {
    }
    if (stopping()) return false;
    // Going back reads the old file again anyway.
    if (rewinding()) return true;
    const std::uint64_t start = file.offset();
    if (const std::size_t length = file.rest(line); length > 0) take(start, length);
    file.close();
    report("Close log %s", target);
    return open_live(false);
  }

  // A finished day from its start, its first `names_until` bytes for names
  // only; false when stopping.
  bool read_day(const char* day, LogStream& stream, std::uint64_t names_until) {
    if (!quiet) report("Reading log %s", day);
    tables::reset_names();
    context.passing_over_rest = false;
    reading_extra = false;
    tracker.begin(day);
    publish();
    names_only_until = names_until;
    for (;;) {
      if (stopping()) return false;
      const std::size_t length = stream.read_line(line, detail::line_read_size);
      if (length == 0) break;
      take(tracker.at.offset, length);
      if (rewinding()) return true;
    }
    if (!quiet) report("Close log %s", day);
    return true;
  }

  // The saved position's offset when its file still matches it, else 0
  // (the file is read again from its start: duplicates, never loss).
  std::uint64_t checked_offset(const ReadPosition& saved, bool going_back) {
    if (still_matches(saved)) {
      if (!going_back)
        report("Resuming at %s line %llu", saved.day, static_cast<unsigned long long>(saved.lines));
      return saved.offset;
    }
    report("Saved position does not match %s; reading it from its start", saved.day);
    return 0;
  }

  // From the saved position through every later finished day to the live
  // file; false when following ends.
  bool resume(const ReadPosition& saved, bool going_back = false) {
    for (;;) {
      if (read_target(target)) break;
      if (!wait_second(clock) || stopping()) return false;
    }
    if (!Tracker::is_day_name(target) || std::strcmp(saved.day, target) > 0) {
      report("Saved position does not match %s; reading it from its start", target);
      return open_live(false);
    }
    if (std::strcmp(saved.day, target) == 0) return open_live(false, checked_offset(saved, going_back));
    char day[11];
    std::memcpy(day, saved.day, sizeof day);
    std::uint64_t names_until = checked_offset(saved, going_back);
    for (; std::strcmp(day, target) < 0; next_day(day), names_until = 0) {
      LogStream stream;
      if (!open_day(day, stream)) {
        report("Day %s is missing; passed over", day);
        continue;
      }
      if (!read_day(day, stream, names_until)) return false;
      if (rewinding()) return true;
    }
    return open_live(false);
  }

  // Goes back to where the consumer asked, as a resume from there would.
  // Said once for each point gone back to: a collector that refuses every
  // session sends the reader back to the same point again and again.
  bool go_back() {
    const ReadPosition from = options.rewind->from;
    options.rewind->requested = false;
    file.close();
    const bool tell = !went_back || std::strcmp(from.day, last_back.day) != 0 ||
                      from.offset != last_back.offset;
    went_back = true;
    last_back = from;
    quiet = !tell;
    bool ok;
    if (from.day[0] == '\0') {
      if (tell) report("Reading log %s again from its start", target);
      ok = open_live(false);
    } else {
      if (tell)
        report("Reading again from %s line %llu", from.day, static_cast<unsigned long long>(from.lines));
      ok = resume(from, true);
    }
    quiet = false;
    return ok;
  }
  bool went_back = false;
  ReadPosition last_back;
  // Going back: the files opened again are not announced.
  bool quiet = false;

  // The live file cut or replaced under its name: what it holds now is
  // read from its start, so that nothing written since is passed over.
  bool reopen_changed(LiveFile::Change change) {
    if (change == LiveFile::Change::SHRANK) {
      report("Log %s shrank; reading it from its start", target);
    } else {
      // Nothing more will come to the old file: its last line as it stands.
      const std::uint64_t start = file.offset();
      if (const std::size_t length = file.rest(line); length > 0) take(start, length);
      report("Close log %s", target);
    }
    file.close();
    return open_live(false);
  }

  void run() {
    if (!(options.resume ? resume(options.from) : open_live(!options.from_start))) return;
    int idle_polls = polls_per_link_check;
    // The link was gone at a check: look again every idle second until it
    // names a file, and move only if that is another one.
    bool link_missing = false;
    // The watch woke the loop before its second was over; `link_moved` when
    // the link itself changed.
    bool woken = false;
    bool link_moved = false;
    for (;;) {
      if (take_next()) continue;
      if (stopping()) return;
      if (rewinding()) {
        if (!go_back()) return;
        continue;
      }
      if (options.watch_file) {
        if (const LiveFile::Change change = file.changed(); change != LiveFile::Change::NONE) {
          if (!reopen_changed(change)) return;
          continue;
        }
      }
      // Woken early, the second is not over: the minute counts whole ones.
      const bool minute_check = !woken && --idle_polls == 0;
      if (minute_check) idle_polls = polls_per_link_check;
      if (minute_check || link_missing || link_moved) {
        Target now;
        link_missing = !read_target(now);
        if (!link_missing && std::strcmp(now, target) != 0 && !switch_file()) return;
      }
      woken = link_moved = false;
      context.progress->skip_lines = 0;
      if (watching()) {
        const int woke = clock.idle_watching(watch_fd);
        if (woke < 0) return;
        if (woke > 0) {
          woken = true;
          link_moved = drain_watch();
          continue;
        }
      } else if (!wait_second(clock)) {
        return;
      }
      forwarded = 0;
    }
  }
};

}  // namespace

std::uint64_t fnv_hash(std::uint64_t hash, const char* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

int follow_live_log(std::uint32_t generation, EventSink sink, const FollowClock& clock,
                    const FollowOptions& options) {
  Follower follower(generation, sink, clock, options);
  follower.run();
  return 0;
}

}  // namespace audit::log
