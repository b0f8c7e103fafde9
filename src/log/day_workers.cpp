// The workers of a walk take the planned days in order, a bounded number
// ahead of the reader, so that memory grows with the workers and not with the
// period.
#include "log/day_workers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "base/cores.h"
#include "base/ordered_pipeline.h"
#include "log/day_reader.h"
#include "log/day_reader_detail.h"

namespace audit::log {

long day_allocations_left = -1;

namespace {

std::atomic<long> allocations_left{-1};

void* grow(void* old, std::size_t bytes) {
  return base::take_one_of(allocations_left) ? std::realloc(old, bytes) : nullptr;
}

int configured_workers = -1;

// The workers a walk may have, however many cores.
constexpr int most_workers = 16;

// One a core up to eight: the reader's merge is light beside a worker's
// reading, so it shares a core well. Past eight cores the reader keeps one
// of its own (with fourteen workers on fifteen cores, thirty days of SMS
// codes took a fifth less time than with eight, a year of small days no
// more); beyond sixteen each would mostly hold a day in memory. On one core
// the reader reads alone.
int default_workers() {
  const long cores = base::usable_cores();
  if (cores <= 1) return 0;
  if (cores <= 8) return static_cast<int>(cores);
  return cores - 1 > most_workers ? most_workers : static_cast<int>(cores - 1);
}

constexpr std::size_t path_size = 48;  // "db/audit/YYYY/MM/DD.gz"
// The memory the days read ahead may hold together.
constexpr std::size_t flight_budget = 64u << 20;

// A planned read: a compressed day file whole, or a line-aligned range of a
// plain one.
struct PlannedRead {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;  // whole_file for a compressed file
  bool first_file = false;
};

// The plan's reads are the items of one ordered pipeline: a worker reads
// its day into a record of its own, the reader takes the days in walk order.
struct Plan final : base::PipelineWork {
  char (*paths)[path_size] = nullptr;
  PlannedRead* reads = nullptr;
  std::size_t files = 0;  // distinct files planned
  RecordedDay** days = nullptr;  // a day's record once its worker is done
  std::size_t count = 0;
  std::size_t capacity = 0;
  bool cut_short = false;        // memory ran out while planning
  std::size_t first_ranges = 1;  // reads of the first file planned (a plain day's ranges)
  std::size_t next_to_take = 0;  // the next day the reader takes
  tables::EventConsumer consumer;
  base::OrderedPipeline pipeline;
  // The reader's helpers in the merge of each day's partitions, started at
  // the first day with enough to merge (most walks of digests have none).
  base::WorkTeam merge_team;
  int merge_helpers = 0;
  bool merge_team_started = false;
  // Under the pipeline's lock: days a worker may be ahead of the reader, at
  // most one a worker being read and one waiting for the reader, and whether
  // that has been fitted to the memory budget yet.
  std::size_t ahead = 0;
  std::size_t most_ahead = 0;
  bool sized = false;
  // Days the reader gave back, emptied for the workers (under the
  // pipeline's lock): a day's memory is faulted in once, not once a day.
  RecordedDay* spares = nullptr;
  std::size_t spare_count = 0;
  std::size_t started = 0;  // reads a worker began (under the lock)

  Plan() = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan() {
    pipeline.stop();
    merge_team.stop();
    for (std::size_t i = 0; i < count && days != nullptr; ++i) delete days[i];
    while (spares != nullptr) {
      RecordedDay* next = spares->next_spare;
      delete spares;
      spares = next;
    }
    std::free(paths);
    std::free(reads);
    std::free(days);
  }

  // Day `i`, on a worker: false when no record could be had, the reader
  // then reading the file itself.
  bool work(std::size_t i) override {
    RecordedDay* day = nullptr;
    {
      const std::unique_lock held = pipeline.lock();
      ++started;
      day = spares;
      if (day != nullptr) {
        spares = day->next_spare;
        --spare_count;
        day->next_spare = nullptr;
      }
    }
    // A day given back is emptied here, on the worker's time.
    if (day != nullptr) day->reset();
    if (day == nullptr) day = new (std::nothrow) RecordedDay;
    if (day == nullptr) return false;
    // The walk's first file takes RUNNING records; the reader checks that
    // it is read first indeed.
    const PlannedRead& read = reads[i];
    day->first_file = read.first_file;
    detail::record_day_file(*day, paths[i], read.begin, read.end, consumer, pipeline.stop_flag());
    std::size_t fitted = 0;
    {
      const std::unique_lock held = pipeline.lock();
      // Days in flight are bounded by memory too: as many as fit the budget
      // at the size of the first day done, one at least, past the one the
      // reader takes (the pipeline's window counts that one too).
      if (!sized) {
        sized = true;
        const std::size_t fit = flight_budget / (day->footprint() + 1);
        ahead = fit == 0 ? 1 : fit < most_ahead ? fit : most_ahead;
        fitted = ahead + 1;
      }
      days[i] = day;
    }
    if (fitted != 0) pipeline.set_window(fitted);
    return true;
  }
};

Plan* plan = nullptr;

}  // namespace

template <typename T>
bool DayArray<T>::push(const T& item) {
  if (count_ == capacity_) {
    // A day's records are spread over the key table's partitions: most
    // arrays stay short.
    const std::size_t wanted = capacity_ != 0 ? capacity_ * 2 : 64;
    void* grown = grow(items_, wanted * sizeof(T));
    if (grown == nullptr) return false;
    items_ = static_cast<T*>(grown);
    capacity_ = wanted;
  }
  items_[count_++] = item;
  return true;
}

template class DayArray<RecordedName>;
template class DayArray<std::uint32_t>;
template class DayArray<RecordedEvent>;
template class DayArray<RecordedKey>;
template class DayArray<RecordedCount>;
template class DayArray<RecordedSession>;
template class DayArray<RecordedCountries>;

// Filled to three quarters, as the key table's: a day of a busy month holds a
// hundred thousand keys, found far more often than missed.
RecordedDay::RecordedDay() : id_index(1024, 3), key_index(4096, 3), count_index(256, 3) {}

RecordedDay::~RecordedDay() { std::free(bytes); }

void RecordedDay::reset() {
  bytes_used = 0;
  names.clear();
  events.clear();
  for (RecordedPartition& p : partitions) {
    p.ids.clear();
    p.keys.clear();
    p.key_bytes.used = 0;
    p.domain_counts.clear();
  }
  sessions.clear();
  countries.clear();
  other_lines = pattern_rows = passing = 0;
  failed = first_file = false;
  id_index.clear();
  key_index.clear();
  count_index.clear();
  next_spare = nullptr;
}

std::size_t RecordedDay::footprint() const {
  std::size_t held = bytes_capacity + names.footprint() + events.footprint() +
                     sessions.footprint() + countries.footprint();
  for (const RecordedPartition& p : partitions)
    held += p.ids.footprint() + p.keys.footprint() + p.key_bytes.capacity + p.domain_counts.footprint();
  return held;
}

namespace {

// `length` bytes and a NUL kept at the end of `data` (`used` of
// `capacity`, doubling from `first`); false when memory ran out.
bool keep_run(char*& data, std::size_t& used, std::size_t& capacity, std::size_t first,
              const char* from, std::size_t length, std::size_t& offset) {
  const std::size_t needed = used + length + 1;
  if (needed > capacity) {
    std::size_t grown_capacity = capacity != 0 ? capacity * 2 : first;
    while (grown_capacity < needed) grown_capacity *= 2;
    void* grown = grow(data, grown_capacity);
    if (grown == nullptr) return false;
    data = static_cast<char*>(grown);
    capacity = grown_capacity;
  }
  offset = used;
  if (length > 0) std::memcpy(data + used, from, length);
  data[used + length] = '\0';
  used = needed;
  return true;
}

}  // namespace

bool DayBytes::keep(const char* from, std::size_t length, std::size_t& offset) {
  return keep_run(data, used, capacity, 4096, from, length, offset);
}

bool RecordedDay::keep_bytes(const char* data, std::size_t length, std::size_t& offset) {
  return keep_run(bytes, bytes_used, bytes_capacity, 64 * 1024, data, length, offset);
}

void set_day_workers(int workers) {
  configured_workers = workers > most_workers ? most_workers : workers;
}

int day_workers() {
  // The serial switch of the tests: the reader reads every day itself.
  if (base::serial()) return 0;
  return configured_workers >= 0 ? configured_workers : default_workers();
}

namespace {

bool plan_read(const char* path, std::uint64_t begin, std::uint64_t end, bool first_file) {
  if (plan == nullptr) {
    plan = new (std::nothrow) Plan;
    if (plan == nullptr) return false;
  }
  Plan& p = *plan;
  if (p.cut_short) return false;
  if (p.count == p.capacity) {
    const std::size_t wanted = p.capacity != 0 ? p.capacity * 2 : 64;
    auto* paths = static_cast<char(*)[path_size]>(std::realloc(p.paths, wanted * path_size));
    if (paths != nullptr) p.paths = paths;
    auto* reads = static_cast<PlannedRead*>(std::realloc(p.reads, wanted * sizeof(PlannedRead)));
    if (reads != nullptr) p.reads = reads;
    auto* days = static_cast<RecordedDay**>(std::realloc(p.days, wanted * sizeof(RecordedDay*)));
    if (days != nullptr) p.days = days;
    if (paths == nullptr || reads == nullptr || days == nullptr) {
      // The reads planned so far are made ahead, the rest by the reader.
      p.cut_short = true;
      return false;
    }
    p.capacity = wanted;
  }
  std::snprintf(p.paths[p.count], path_size, "%s", path);
  p.reads[p.count] = {begin, end, first_file};
  p.days[p.count] = nullptr;
  ++p.count;
  return true;
}

// The offset just past the first newline at or after `at`; `size` when none.
std::uint64_t after_newline(int fd, std::uint64_t at, std::uint64_t size) {
  char block[4096];
  while (at < size) {
    const ssize_t got = ::pread(fd, block, sizeof block, static_cast<off_t>(at));
    if (got <= 0) return size;
    if (const void* nl = std::memchr(block, '\n', static_cast<std::size_t>(got)))
      return at + static_cast<std::uint64_t>(static_cast<const char*>(nl) - block) + 1;
    at += static_cast<std::uint64_t>(got);
  }
  return size;
}

}  // namespace

void plan_whole_day(const char* path) {
  const bool first = plan == nullptr || plan->files == 0;
  if (plan_read(path, 0, whole_file, first)) ++plan->files;
}

void plan_plain_day(const char* path) {
  const int workers = day_workers();
  if (workers < 2) return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // Small days are read whole by the reader: a range must pay for its thread.
  constexpr std::uint64_t least_range = 1u << 20;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < 2 * least_range) {
    ::close(fd);
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The reader merges each range's counts again: past eight ranges that
  // costs it more than the ranges save (fourteen made the summary of a day
  // of 500 000 events slower).
  constexpr std::uint64_t most_ranges = 8;
  std::uint64_t ranges = size / least_range;
  if (ranges > static_cast<std::uint64_t>(workers)) ranges = static_cast<std::uint64_t>(workers);
  if (ranges > most_ranges) ranges = most_ranges;
  const bool first = plan == nullptr || plan->files == 0;
  const std::size_t planned_before = plan != nullptr ? plan->count : 0;
  std::uint64_t begin = 0;
  bool complete = true;
  for (std::uint64_t i = 1; i <= ranges && begin < size; ++i) {
    // The file may grow while it is read; it is read to the size it has now.
    const std::uint64_t end = i == ranges ? size : after_newline(fd, size / ranges * i, size);
    if (end <= begin) continue;
    if (!plan_read(path, begin, end, first)) {
      complete = false;
      break;
    }
    begin = end;
  }
  ::close(fd);
  if (plan == nullptr) return;
  if (!complete) {
    // Ranges that do not cover the file would pass for all of it: the
    // reader reads it itself.
    plan->count = planned_before;
    return;
  }
  if (plan->count > planned_before) {
    if (plan->files == 0) plan->first_ranges = plan->count - planned_before;
    ++plan->files;
  }
}

bool start_day_workers(const tables::EventConsumer& consumer) {
  Plan* p = plan;
  const int workers = day_workers();
  const tables::Selection& selection = reader_setup.selection;
  const bool marks_known = reader_setup.marks != nullptr || (!selection.domains && !selection.objects);
  if (p == nullptr || p->count == 0 || workers <= 0 || p->pipeline.helpers() != 0 || !marks_known) {
    stop_day_workers();
    return false;
  }
  allocations_left.store(day_allocations_left);
  p->consumer = consumer;
  p->most_ahead = static_cast<std::size_t>(workers) + 1;
  // Until a day is done nothing tells how much memory one takes: the days
  // read at first are as many as nine (eight workers and one waiting), the
  // reader's among them, and the budget sets the rest. A month of busy activity days with fourteen
  // workers at once held 100 MB more than with eight.
  // The ranges of a plain first day count as the one day they make.
  constexpr std::size_t first_ahead = 9;
  p->ahead = p->most_ahead < first_ahead ? p->most_ahead : first_ahead;
  p->ahead += p->first_ranges - 1;
  p->sized = false;
  // A day no worker took yet is the next free worker's: the reader's own
  // reading would leave the day's file to be read twice.
  if (!p->pipeline.start(*p, p->count, workers, p->ahead, base::OrderedPipeline::Unclaimed::helpers)) {
    stop_day_workers();
    return false;
  }
  // The merge of a day is the reader's and as many helpers as there are
  // workers but one; without them the reader merges alone.
  p->merge_helpers = workers - 1;
  p->merge_team_started = false;
  return true;
}

void merge_in_partitions(base::TeamWork& work) {
  if (plan != nullptr && !plan->merge_team_started) {
    plan->merge_team_started = true;
    (void)plan->merge_team.start(plan->merge_helpers);
  }
  if (plan != nullptr && plan->merge_team.helpers() > 0) {
    plan->merge_team.run(work, tables::partition_count);
    return;
  }
  for (std::size_t i = 0; i < tables::partition_count; ++i) work.work(i);
}

std::size_t take_recorded_days(const char* path, RecordedDay** days, std::size_t most) {
  Plan* p = plan;
  if (p == nullptr || p->pipeline.helpers() == 0) return 0;
  std::size_t taken = 0;
  while (taken < most && p->next_to_take < p->count &&
         std::strcmp(p->paths[p->next_to_take], path) == 0) {
    const std::size_t i = p->next_to_take++;
    // No finish(): the day stays the reader's current item until it takes
    // the next one, so the window counts it while the reader merges it and
    // holds its memory.
    RecordedDay* day = nullptr;
    if (p->pipeline.take(i) == base::OrderedPipeline::Turn::helper) {
      day = p->days[i];
      p->days[i] = nullptr;
    }
    days[taken++] = day;
  }
  return taken;
}

void release_recorded_day(RecordedDay* day) {
  Plan* p = plan;
  if (day == nullptr) return;
  if (p == nullptr || day->failed) {
    delete day;
    return;
  }
  bool kept = false;
  {
    const std::unique_lock held = p->pipeline.lock();
    // As many as can be in flight, while a read is still to begin; more
    // would only hold memory, and a day given back once every read began is
    // freed while the reader waits for the later ones rather than after the
    // last (thirteen days of 11 MB took the walk's end 9 ms).
    kept = p->started < p->count &&
           p->spare_count < p->ahead + static_cast<std::size_t>(p->pipeline.helpers());
    if (kept) {
      day->next_spare = p->spares;
      p->spares = day;
      ++p->spare_count;
    }
  }
  if (!kept) delete day;
}

void stop_day_workers() {
  Plan* p = plan;
  if (p == nullptr) return;
  p->pipeline.stop();
  delete p;
  plan = nullptr;
}

}  // namespace audit::log
