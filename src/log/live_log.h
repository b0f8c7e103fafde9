// src/log/live_log.h: the follow mode of the reader: the REMOTE daemon's loop
// over db/audit/.current, handing every new event to the consumer it is given.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "log/event_record.h"

namespace audit::log {

// The waits of follow mode. Null members sleep one second.
struct FollowClock {
  // One second without data (or without the link or its file). Returning
  // false ends following (tests only; the real clock never does).
  bool (*idle)() = nullptr;
  // The pause before every fifth event forwarded in a row.
  void (*pause)() = nullptr;
  // With FollowOptions::watch_file: one idle wait that also ends as soon as
  // `fd` (the watch on the live file and the link's folder) is readable: 1
  // when it woke early, 0 after a full second, -1 to end following.
  int (*idle_watching)(int fd) = nullptr;
};

// Where the reading of the day files stands: just behind the last line
// handed over. `head_hash` covers the file's first `head_length` bytes
// (512, or the whole offset when shorter) and `line_hash` the line that
// ends at `offset`, so that a file replaced since can be told apart.
struct ReadPosition {
  char day[11] = {};  // "YYYY/MM/DD"; empty: not a day file
  std::uint64_t offset = 0;
  std::uint64_t lines = 0;
  std::uint32_t head_length = 0;
  std::uint64_t head_hash = 0;
  std::uint64_t line_hash = 0;
};

constexpr std::uint32_t head_hash_length = 512;

// 64-bit FNV-1a, continued from `hash` (start with fnv_start).
constexpr std::uint64_t fnv_start = 14695981039346656037ull;
std::uint64_t fnv_hash(std::uint64_t hash, const char* data, std::size_t length);

// What the forwarder asks of the follow loop beyond the consumer.
struct FollowOptions {
  // The pause before every fifth event: for receivers that cannot push back.
  bool paced = true;
  // Start at `from` (its day file, then every later day, then the live
  // file) rather than at the end of the live file.
  bool resume = false;
  ReadPosition from;
  // Without `resume`: start at the beginning of the live file rather than
  // at its end (a saved position that could not be read: duplicates
  // rather than loss).
  bool from_start = false;
  // Kept just behind the line being handed over (during the consumer's
  // call) and the lines taken so far (between calls); may be null.
  ReadPosition* at = nullptr;
  // Kept just in front of the line being handed over; may be null.
  ReadPosition* before = nullptr;
  // Following ends, at the next line, once this is non-zero.
  const volatile std::sig_atomic_t* stop = nullptr;
  // Set by the consumer (or the idle clock) to have reading go back to
  // `from` before the next line, as a resume would: what was handed over
  // since then is handed over again.
  struct Rewind {
    bool requested = false;
    ReadPosition from;
  };
  Rewind* rewind = nullptr;
  // Each idle second, whether the live file shrank or another file took its
  // name; either is said and the file read again from its start. With
  // clock.idle_watching, the live file and the link are watched (inotify),
  // so what is written is read at once, not at the next second.
  bool watch_file = false;
};

// Follows the file that db/audit/.current names, from its end when it could
// be opened at once, else from its beginning; names get `generation`. Every
// new event goes to `sink` with its text as on the line, final newline
// included; before every fifth event in a row it pauses a second. With the
// real clock it never returns; it returns 0 once a test's clock.idle gives false.
int follow_live_log(std::uint32_t generation, EventSink sink, const FollowClock& clock = {},
                    const FollowOptions& options = {});

}  // namespace audit::log
