// src/forward/position_file.h: the saved reading position of one
// destination, so that a restarted daemon resumes where the collector's
// acknowledgements stood; used by the delivery window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "forward/destination.h"
#include "log/live_log.h"

namespace audit::forward {

// The folder of the position files, relative to the working directory.
constexpr const char* position_folder = "db/forward";

// One line:
//   1 SP DAY SP OFFSET SP LINES SP HEADLENGTH SP HEADHASH SP LINEHASH LF
// DAY is YYYY/MM/DD, the hashes 16 hex digits. Returns the length written
// (at most `size` - 1 bytes), 0 when it does not fit.
std::size_t format_position(const log::ReadPosition& position, char* out, std::size_t size);
// false, `out` unchanged, for anything but such a line.
[[nodiscard]] bool parse_position(const char* text, log::ReadPosition& out);

// The file's name in the folder for `destination`: "tls-127.0.0.1-6514"
// (an IPv6 host without its brackets).
void position_file_name(const Destination& destination, char* out, std::size_t size);

// What a look at the saved position found.
enum class PositionLoad : std::uint8_t {
  NONE,     // no file: the first start
  DAMAGED,  // a file that cannot be read or does not parse
  LOADED,
};

class PositionFile {
 public:
  PositionFile() = default;
  PositionFile(const PositionFile&) = delete;
  PositionFile& operator=(const PositionFile&) = delete;
  ~PositionFile();

  // Opens (making it, mode 0700) the folder, which must be a real folder,
  // not a link. false with the reason in `why`.
  [[nodiscard]] bool open(const char* folder, const char* name, char* why, std::size_t why_size);
  // The saved position into `out` when LOADED.
  [[nodiscard]] PositionLoad load(log::ReadPosition& out) const;
  // Writes a temporary file (mode 0600, never through a link), syncs it and
  // renames it over the old one. false with the reason in `why`.
  [[nodiscard]] bool save(const log::ReadPosition& position, char* why, std::size_t why_size);
  [[nodiscard]] const char* path() const { return path_; }

 private:
  int folder_ = -1;
  char name_[128] = {};
  char path_[256] = {};
};

}  // namespace audit::forward
