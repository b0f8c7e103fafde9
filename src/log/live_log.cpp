// Follow mode. The appliance appends to the day file without any locking, so
// the last line may be unfinished when it is read: it is held back until its
// newline arrives, and taken as it stands only when the link has moved on to
// another file (nothing more will come to the old one). Bytes are read with
// read(2) into a block of our own: a file at its end costs one read a second,
// and a line's true length survives NUL bytes inside it.
#include "log/live_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/run_settings.h"
#include "log/day_reader.h"
#include "log/day_reader_detail.h"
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

struct Follower {
  const FollowClock& clock;
  EventSink sink;
  // Events handed on since the last pause or idle second: a burst goes out
  // at most four at a time, so that a receiver without flow control keeps up.
  int forwarded = 0;
  detail::ReaderContext context;
  LiveFile file;
  Target target = {};
  // Lines that began before this offset were in the file when it was opened
  // at its end: they only teach names.
  std::uint64_t names_only_until = 0;
  char line[detail::line_buffer_size];

  Follower(std::uint32_t generation, EventSink consumer, const FollowClock& c)
      : clock(c), sink(consumer) {
    context.generation = generation;
    context.follow = true;
    context.forward = {paced, this};
  }

  static void paced(void* state, EventRecord& record) {
    auto& self = *static_cast<Follower*>(state);
    if (++self.forwarded == 5) {
      pause_second(self.clock);
      self.forwarded = 0;
    }
    self.sink(record);
  }

  // Waits a second at a time for the link and its file; false only when a
  // test's clock ends following.
  bool open_live(bool start_at_end) {
    for (;;) {
      if (read_target(target) && file.open()) break;
      if (!wait_second(clock)) return false;
      start_at_end = false;
    }
    report("Reading log %s", target);
    names_only_until = start_at_end ? file.size() : 0;
    // A long line cut off at the end of the old file does not go on here.
    context.passing_over_rest = false;
    tables::reset_names();
    reading_extra = false;
    return true;
  }

  void take(std::uint64_t start, std::size_t length) {
    context.names_only = start < names_only_until;
    detail::handle_piece(context, line, length);
  }

  // Reads what the file has; false when nothing complete is left.
  bool take_next() {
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
    const std::uint64_t start = file.offset();
    if (const std::size_t length = file.rest(line); length > 0) take(start, length);
    file.close();
    report("Close log %s", target);
    return open_live(false);
  }

  void run() {
    if (!open_live(true)) return;
    int idle_polls = polls_per_link_check;
    // The link was gone at a check: look again every idle second until it
    // names a file, and move only if that is another one.
    bool link_missing = false;
    for (;;) {
      if (take_next()) continue;
      const bool minute_check = --idle_polls == 0;
      if (minute_check) idle_polls = polls_per_link_check;
      if (minute_check || link_missing) {
        Target now;
        link_missing = !read_target(now);
        if (!link_missing && std::strcmp(now, target) != 0 && !switch_file()) return;
      }
      base::run_settings.skip_lines = 0;
      if (!wait_second(clock)) return;
      forwarded = 0;
    }
  }
};

}  // namespace

int follow_live_log(std::uint32_t generation, EventSink sink, const FollowClock& clock) {
  Follower follower(generation, sink, clock);
  follower.run();
  return 0;
}

}  // namespace audit::log
