// src/log/day_workers.h: reads the compressed day files of a report's walk
// ahead, on worker threads. A day is one worker's from its first byte to its
// last: inflated, split into lines, put through the reader's own line
// handler and the run's own consumer, into a sink of its own (its names kept
// in order, its first use of each id, its keys with their counts in the
// order they first came, its domain and country counts, its kept events,
// its session records). The reader then replays each day's sink into the
// run's, in walk order, exactly as if it had read the file itself. Called by the period walk (the
// plan) and by read_day_file (which takes a recorded day when there is one).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/ordered_pipeline.h"
#include "log/session_format.h"
#include "tables/key_table.h"
#include "tables/open_index.h"
#include "tables/parsed_event.h"

namespace audit::log {

// The `end` of a planned read that is a compressed file, read whole.
constexpr std::uint64_t whole_file = ~std::uint64_t{0};

// A growing array of plain records in memory that may run out.
template <typename T>
class DayArray {
 public:
  DayArray() = default;
  DayArray(const DayArray&) = delete;
  DayArray& operator=(const DayArray&) = delete;
  ~DayArray() { std::free(items_); }
  [[nodiscard]] bool push(const T& item);
  [[nodiscard]] std::size_t size() const { return count_; }
  void clear() { count_ = 0; }  // keeps the memory
  [[nodiscard]] std::size_t footprint() const { return capacity_ * sizeof(T); }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }

 private:
  T* items_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

struct RecordedName {
  std::uint32_t id;
  std::size_t offset;
  std::size_t length;  // without the newline; the bytes have room for a NUL behind it
};
// An event the consumer kept: its time with the offset
// added, its text as on the line, at text_offset. As compact as the event
// list's own records, since a list may keep a whole day of them.
struct RecordedEvent {
  std::int32_t code;
  std::int32_t catalogue_code;
  std::uint32_t time;
  std::uint32_t text_length;
  struct Ids {
    std::uint32_t domain, user, object, peer;
  };
  struct Entries {
    tables::NameEntry *domain, *user, *object, *peer;
  };
  // The ids as read; the entries instead once the reader merged the event
  // into an event list that keeps the day.
  union {
    Ids ids;
    Entries entries;
  };
  std::size_t text_offset;
};
// A counter key: its words, then its text, at offset in its partition's key bytes.
struct RecordedKey {
  std::uint64_t hash;
  std::size_t offset;
  int words;
  int text_length;
  std::int32_t count;
  std::uint32_t latest;
};
// A session record that passed every check, and what it does.
struct RecordedSession {
  SessionFields fields;
  bool closes;  // a RUNNING record without start time or bytes: it closes the open session
};
struct RecordedCount {
  std::uint32_t id;
  std::int32_t count;
};
// The classifier's country indexes (0 for none), as the catalogue counts them.
constexpr int country_indexes = 262;

struct RecordedCountries {
  std::int32_t code;
  std::uint32_t counts[country_indexes];
};

// Bytes kept end to end, each run followed by a NUL, in memory that may run out.
struct DayBytes {
  DayBytes() = default;
  DayBytes(const DayBytes&) = delete;
  DayBytes& operator=(const DayBytes&) = delete;
  ~DayBytes() { std::free(data); }
  // `length` bytes and a NUL at `offset`; false when memory ran out.
  [[nodiscard]] bool keep(const char* from, std::size_t length, std::size_t& offset);

  char* data = nullptr;
  std::size_t used = 0;
  std::size_t capacity = 0;
};

// What a day holds for one partition of the key table (its ids, keys and
// domain counts whose chains the partition holds), each in the order the day
// first met it: the partition's share of the merge, filled by the worker in
// place, so that the merge reads each partition's straight through.
struct RecordedPartition {
  DayArray<std::uint32_t> ids;  // in the order the day first took their entries
  DayArray<RecordedKey> keys;
  DayBytes key_bytes;  // the keys' words and texts, at their offsets
  DayArray<RecordedCount> domain_counts;
};

// A day read ahead: what the line handler and the consumer left in the
// day's own tables (the worker's sink, log/day_recorder.cpp), for the merge
// to replay into the run's.
struct RecordedDay {
  RecordedDay();
  RecordedDay(const RecordedDay&) = delete;
  RecordedDay& operator=(const RecordedDay&) = delete;
  ~RecordedDay();

  char* bytes = nullptr;  // names, texts and keys
  std::size_t bytes_used = 0;
  std::size_t bytes_capacity = 0;
  DayArray<RecordedName> names;
  DayArray<RecordedEvent> events;
  RecordedPartition partitions[tables::partition_count];
  DayArray<RecordedSession> sessions;
  DayArray<RecordedCountries> countries;
  std::int64_t other_lines = 0;   // every line but the name lines
  std::int64_t pattern_rows = 0;  // messages a pattern matched and counted as rows
  std::int64_t passing = 0;       // events that passed every check
  bool failed = false;  // memory ran out, or an id the day cannot judge: the reader reads it
  bool first_file = false;  // read as the walk's first file (RUNNING records taken)

  // The memory the day holds.
  [[nodiscard]] std::size_t footprint() const;
  // Empty again, for another day, keeping its memory.
  void reset();
  // `length` bytes and a NUL; false when memory ran out.
  [[nodiscard]] bool keep_bytes(const char* data, std::size_t length, std::size_t& offset);

  // The day's indexes into its partitions' ids, keys and domain_counts
  // (slot: hash, place_of the entry).
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t position = 0;
    [[nodiscard]] bool empty() const { return position == 0; }
    [[nodiscard]] std::size_t home() const { return static_cast<std::size_t>(hash); }
  };
  // An entry's place in the slots: its index within its partition's array,
  // and the partition; never 0.
  [[nodiscard]] static std::size_t place_of(std::size_t partition, std::size_t index) {
    return index * tables::partition_count + partition + 1;
  }
  [[nodiscard]] static std::size_t partition_at(std::size_t place) {
    return (place - 1) % tables::partition_count;
  }
  [[nodiscard]] static std::size_t index_at(std::size_t place) {
    return (place - 1) / tables::partition_count;
  }
  tables::OpenIndex<Slot> id_index;
  tables::OpenIndex<Slot> key_index;
  tables::OpenIndex<Slot> count_index;
  RecordedDay* next_spare = nullptr;  // the plan's spare days
};

// Workers for later walks (0: off, every day is read by the reader;
// negative: the default, one a usable core up to eight, past eight one a
// core but the reader's, none on one core; at most 16).
void set_day_workers(int workers);
[[nodiscard]] int day_workers();

// A plan: plan_whole_day for each compressed day file in the order the walk
// will read it, then start_day_workers. Without memory for the plan, or
// without a worker, start_day_workers gives false and nothing is read ahead.
void plan_whole_day(const char* path);
// The plain current day in line-aligned ranges, one a worker, when it is
// large enough to be worth them (planned before any later file).
void plan_plain_day(const char* path);
// The workers run `consumer`'s own code on each day, into the day's tables;
// it and the reader's selection and marks are only read while they last.
// No workers for a selection without its marks.
[[nodiscard]] bool start_day_workers(const tables::EventConsumer& consumer);

// The reads of `path` that are next in the plan (its compressed file whole,
// or the ranges of a plain one), at most `most`, each once its worker is
// done; how many were put in `days` (0: the reader reads the file itself; a
// null day could not be had). Give each back with release_recorded_day.
[[nodiscard]] std::size_t take_recorded_days(const char* path, RecordedDay** days,
                                             std::size_t most);
void release_recorded_day(RecordedDay* day);

// Runs `work` on every partition of the key table (items 0 to
// partition_count - 1) on the walk's merge helpers and the caller, and
// returns once all are done; the caller alone without a walk's helpers.
void merge_in_partitions(base::TeamWork& work);

// Stops the workers and frees the plan and the days nobody took.
void stop_day_workers();

// Tests only: the allocations of recorded days that succeed before the
// following ones fail (negative: never); read when the workers start.
extern long day_allocations_left;

}  // namespace audit::log
