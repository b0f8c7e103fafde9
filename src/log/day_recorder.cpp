// The worker's side of a day read ahead: the line handler's path into the
// day's own tables, and the reader's merge that replays them into the run's.
#include <climits>
#include <cstring>

#include "base/ordered_pipeline.h"
#include "base/run_settings.h"
#include "log/day_digest.h"
#include "log/day_reader.h"
#include "log/day_reader_detail.h"
#include "log/day_workers.h"
#include "log/line_handler.h"
#include "log/name_lines.h"
#include "sms/prefix_table.h"
#include "tables/key_table.h"

namespace audit::log::detail {

namespace {

using tables::mix_bits;

// A day read on a worker, as the line handler's path and the consumer's
// sink: nothing it does touches a shared table.
class DayRecorder final : public tables::ReportSink {
 public:
  DayRecorder(RecordedDay& recorded, const tables::EventConsumer& consumer)
      : day(recorded), consumer_(consumer) {
    for (std::uint32_t& id : seen_ids_) id = no_id;
  }
  DayRecorder(const DayRecorder&) = delete;
  DayRecorder& operator=(const DayRecorder&) = delete;
  // The keys still waiting are the day's too.
  ~DayRecorder() { record_pending(); }

  bool passing_over_rest = false;  // inside the continuation pieces of a long line

  // The line handler's path.
  [[nodiscard]] tables::ReportSink& sink() { return *this; }
  [[nodiscard]] bool following() const { return false; }
  [[nodiscard]] bool names_alone() const { return false; }
  [[nodiscard]] bool first_file() const { return day.first_file; }
  [[nodiscard]] bool extra() const { return false; }
  void name_line(std::uint32_t id, char* name, std::size_t length) {
    RecordedName kept{id, 0, length};
    if (!day.keep_bytes(name, length, kept.offset) || !day.names.push(kept)) fail();
  }
  [[nodiscard]] bool count_line() {
    ++day.other_lines;
    return true;
  }
  [[nodiscard]] bool take_id(std::uint32_t id, tables::NameEntry*& entry) {
    // An id of the counters' kind may find a counter where the serial
    // reader's order of making entries matters: the reader judges it.
    if (tables::id_kind(id) == 63) {
      fail();
      return false;
    }
    use_id(id);
    entry = nullptr;
    return true;
  }
  void pattern_row() { ++day.pattern_rows; }
  [[nodiscard]] bool count_row() {
    ++day.passing;
    return true;
  }
  void session_step(const SessionFields& f, SessionStep step) {
    if (!day.sessions.push({f, step == SessionStep::close})) fail();
  }
  [[nodiscard]] const tables::EventConsumer& consumer() const { return consumer_; }
  void fail() { day.failed = true; }

  // The sink.
  void count_key(const std::uint32_t* words, int n, const char* text, int len,
                 std::uint32_t time) override;
  void count_domain(std::uint32_t id, tables::NameEntry*) override;
  void count_country(std::int32_t code, const char* number) override;
  bool keep(tables::ParsedEvent& e) override {
    RecordedEvent r{};
    r.code = e.code;
    r.catalogue_code = e.catalogue_code;
    r.time = e.time;
    r.text_length = static_cast<std::uint32_t>(e.text_length);
    r.ids = {e.domain_id, e.user_id, e.object_id, e.peer_id};
    return day.keep_bytes(e.text, e.text_length, r.text_offset) && day.events.push(r);
  }

 private:
  // The first time the day takes the entry of `id`, as key_entry.
  void use_id(std::uint32_t id) {
    // Most lines name ids the day has taken already, a few of them over
    // and over: the last id seen at each of a few thousand places answers
    // most of them before the index.
    std::uint32_t& seen = seen_ids_[id % seen_places];
    if (seen == id) return;
    seen = id;
    const std::uint64_t hash = mix_bits(id);
    // mix_bits is one to one: the hash is the id.
    auto [slot, fresh] = day.id_index.place(hash, [&](const RecordedDay::Slot& s) { return s.hash == hash; });
    if (slot == nullptr) return fail();
    if (!fresh) return;
    const std::size_t partition = tables::partition_of_id(id);
    DayArray<std::uint32_t>& ids = day.partitions[partition].ids;
    if (!ids.push(id)) return fail();
    *slot = {hash, RecordedDay::place_of(partition, ids.size() - 1)};
  }

  // A key waiting to be recorded, its slot fetched meanwhile: the day's
  // index of a hundred thousand keys misses the cache, while the next lines
  // are parsed from it.
  struct PendingKey {
    std::uint64_t hash;
    std::size_t partition;
    std::uint32_t time;
    int words;
    int text_length;
    char key[112];
  };
  static constexpr int pending_depth = 4;
  // Records the keys in the order they came.
  void record_oldest();
  void record_pending();
  void record_key(const char* key, int n, int len, std::uint32_t time, std::uint64_t hash,
                  std::size_t partition);

  // No id of the counters' kind reaches use_id: this one stands for none.
  static constexpr std::uint32_t no_id = 0xFFFFFFFF;
  static constexpr std::size_t seen_places = 4096;

  RecordedDay& day;
  const tables::EventConsumer& consumer_;
  std::uint32_t seen_ids_[seen_places];
  PendingKey pending_[pending_depth];
  int pending_first_ = 0;
  int pending_count_ = 0;
};

void DayRecorder::count_country(std::int32_t code, const char* number) {
  const unsigned country = sms::country_of(number);
  if (country >= static_cast<unsigned>(country_indexes)) return;
  for (std::size_t i = 0; i < day.countries.size(); ++i) {
    if (day.countries[i].code == code) {
      ++day.countries[i].counts[country];
      return;
    }
  }
  RecordedCountries fresh{};
  fresh.code = code;
  fresh.counts[country] = 1;
  if (!day.countries.push(fresh)) fail();
}

void DayRecorder::count_key(const std::uint32_t* words, int n, const char* text, int len,
                            std::uint32_t time) {
  const std::size_t total = 4 * static_cast<std::size_t>(n) + static_cast<std::size_t>(len);
  if (total > sizeof pending_[0].key) {
    // Too long to wait: the keys before it are recorded first.
    record_pending();
    char local[4096];
    if (total > sizeof local) return fail();
    std::memcpy(local, words, 4 * static_cast<std::size_t>(n));
    if (len > 0) std::memcpy(local + 4 * n, text, static_cast<std::size_t>(len));
    return record_key(local, n, len, time, tables::counter_key_hash(local, static_cast<int>(total), n),
                      tables::partition_of_key(words, n));
  }
  if (pending_count_ == pending_depth) record_oldest();
  PendingKey& p = pending_[(pending_first_ + pending_count_) % pending_depth];
  std::memcpy(p.key, words, 4 * static_cast<std::size_t>(n));
  if (len > 0) std::memcpy(p.key + 4 * n, text, static_cast<std::size_t>(len));
  p.words = n;
  p.text_length = len;
  p.time = time;
  // The key table's own hash: the merge then neither hashes it again nor
  // waits for its slot.
  p.hash = tables::counter_key_hash(p.key, static_cast<int>(total), n);
  p.partition = tables::partition_of_key(words, n);
  day.key_index.prefetch(p.hash);
  ++pending_count_;
}

void DayRecorder::record_oldest() {
  const PendingKey& p = pending_[pending_first_];
  record_key(p.key, p.words, p.text_length, p.time, p.hash, p.partition);
  pending_first_ = (pending_first_ + 1) % pending_depth;
  --pending_count_;
}

void DayRecorder::record_pending() {
  while (pending_count_ > 0) record_oldest();
}

void DayRecorder::record_key(const char* key, int n, int len, std::uint32_t time, std::uint64_t hash,
                             std::size_t partition) {
  RecordedDay& d = day;
  const std::size_t total = 4 * static_cast<std::size_t>(n) + static_cast<std::size_t>(len);
  const auto key_at = [&](std::size_t place) -> RecordedKey& {
    return d.partitions[RecordedDay::partition_at(place)].keys[RecordedDay::index_at(place)];
  };
  auto [slot, fresh] = d.key_index.place(hash, [&](const RecordedDay::Slot& s) {
    if (s.hash != hash) return false;
    const RecordedKey& k = key_at(s.position);
    const char* bytes = d.partitions[RecordedDay::partition_at(s.position)].key_bytes.data;
    return k.words == n && k.text_length == len && std::memcmp(bytes + k.offset, key, total) == 0;
  });
  if (slot == nullptr) return fail();
  if (!fresh) {
    RecordedKey& k = key_at(slot->position);
    ++k.count;
    if (k.latest < time) k.latest = time;
    return;
  }
  RecordedPartition& part = d.partitions[partition];
  RecordedKey k{hash, 0, n, len, 1, time};
  if (!part.key_bytes.keep(key, total, k.offset) || !part.keys.push(k)) return fail();
  *slot = {hash, RecordedDay::place_of(partition, part.keys.size() - 1)};
}

void DayRecorder::count_domain(std::uint32_t id, tables::NameEntry*) {
  const std::uint64_t hash = mix_bits(id);
  const auto count_at = [&](std::size_t place) -> RecordedCount& {
    return day.partitions[RecordedDay::partition_at(place)].domain_counts[RecordedDay::index_at(place)];
  };
  auto [slot, fresh] = day.count_index.place(hash, [&](const RecordedDay::Slot& s) { return s.hash == hash; });
  if (slot == nullptr) return fail();
  if (!fresh) {
    ++count_at(slot->position).count;
    return;
  }
  const std::size_t partition = tables::partition_of_id(id);
  DayArray<RecordedCount>& counts = day.partitions[partition].domain_counts;
  if (!counts.push({id, 1})) return fail();
  *slot = {hash, RecordedDay::place_of(partition, counts.size() - 1)};
}

// A day's share of each partition of the run's key table, merged by the
// thread that has the partition: its entries made in the day's order, its
// keys counted where count_key would make their entries, then its domain
// counts into entries the first step made. A chain's entries are one
// partition's, so the chains come out as the reader makes them.
class PartitionMerge final : public base::TeamWork {
 public:
  explicit PartitionMerge(const RecordedDay& day) : day_(day) {}
  void work(std::size_t partition) override {
    const RecordedPartition& p = day_.partitions[partition];
    for (std::size_t i = 0; i < p.ids.size(); ++i) (void)tables::key_entry(p.ids[i]);
    constexpr std::size_t prefetch_distance = 8;
    for (std::size_t i = 0; i < p.keys.size(); ++i) {
      if (i + prefetch_distance < p.keys.size())
        tables::prefetch_counter(partition, p.keys[i + prefetch_distance].hash);
      const RecordedKey& k = p.keys[i];
      (void)tables::merge_laid_out_count(p.key_bytes.data + k.offset, k.words, 4 * k.words + k.text_length,
                                         k.hash, k.count, k.latest);
    }
    for (std::size_t i = 0; i < p.domain_counts.size(); ++i) {
      if (tables::NameEntry* entry = tables::key_entry(p.domain_counts[i].id))
        entry->count += p.domain_counts[i].count;
    }
  }

 private:
  const RecordedDay& day_;
};

}  // namespace

void record_day_file(RecordedDay& day, const char* path, std::uint64_t begin, std::uint64_t end,
                     const tables::EventConsumer& consumer, const std::atomic<bool>& stop) {
  if (end == whole_file && digest_section() == DigestSection::domain_table) {
    if (record_domain_table(path, day) || day.failed) return;
  }
  LogStream stream = end == whole_file ? open_digest(path)
                                       : LogStream::open_plain_range(path, begin, end);
  if (end == whole_file && !stream.ok()) stream = LogStream::inflate_gzip(path);
  if (!stream.ok()) {
    day.failed = true;
    return;
  }
  DayRecorder recorder{day, consumer};
  char buffer[line_buffer_size];
  for (std::size_t lines = 0; !day.failed; ++lines) {
    // A walk that ended early wants none of this day.
    if (lines % 4096 == 0 && stop.load(std::memory_order_relaxed)) {
      day.failed = true;
      break;
    }
    char* line = nullptr;
    const std::size_t length = stream.next_line(buffer, line_read_size, line);
    if (length == 0) break;
    if (takes_piece(recorder.passing_over_rest, line, length)) take_line(recorder, line, length);
  }
}

// Below this many ids, keys and domain counts a day is merged on the reader alone.
constexpr std::size_t team_merge_least = 4096;

bool merge_recorded_part(RecordedDay& day, std::uint32_t generation, WalkProgress& progress,
                         bool& adopted) {
  WalkProgress& p = progress;
  adopted = false;
  const ReaderSetup& setup = reader_setup;
  tables::ReportSink& sink = run_sink();
  for (std::size_t i = 0; i < day.names.size(); ++i) {
    const RecordedName& n = day.names[i];
    store_name_line(generation, n.id, day.bytes + n.offset, n.length, p.name_cleanup);
  }
  // Every other line counts down the skip position (never above 0 in a walk
  // read ahead) and up the "Load more" line, as the reader's count_line
  // does one by one.
  const std::int64_t skip = static_cast<std::int64_t>(p.skip_lines) - day.other_lines;
  if (p.skip_lines != INT32_MIN)
    p.skip_lines = skip < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(skip);
  p.link_line += static_cast<std::int32_t>(day.other_lines);
  p.rows_printed += static_cast<std::int32_t>(day.pattern_rows);
  if (setup.add_countries != nullptr) {
    for (std::size_t i = 0; i < day.countries.size(); ++i) {
      const RecordedCountries& c = day.countries[i];
      for (int country = 0; country < country_indexes; ++country) {
        if (c.counts[country] != 0) setup.add_countries(c.code, country, c.counts[country]);
      }
    }
  }
  // Entries in the order the serial reader would have made them, and the
  // counts, partition by partition on the merge's threads. A day with little
  // to merge (a digest's domain table, a day of session records) is merged
  // here: a round of the team costs more than its share of the work.
  {
    std::size_t items = 0;
    for (const RecordedPartition& part : day.partitions)
      items += part.ids.size() + part.keys.size() + part.domain_counts.size();
    PartitionMerge merge{day};
    tables::key_table.begin_partitions();
    if (items >= team_merge_least) {
      merge_in_partitions(merge);
    } else if (items > 0) {
      for (std::size_t i = 0; i < tables::partition_count; ++i) merge.work(i);
    }
    tables::key_table.end_partitions();
  }
  if (p.rows_left != 0) {
    if (day.passing >= p.rows_left) {
      p.rows_left = 0;
      p.more_rows = true;
    } else {
      p.rows_left -= static_cast<std::int32_t>(day.passing);
    }
  }

  bool out_of_memory = false;
  // The events the consumer kept, into the run's list. A consumer that
  // keeps records and nothing else has the day itself: the entries take the
  // ids' place and the text loses the newline, as a kept copy would.
  const bool adopting = setup.events.keeps_records && day.events.size() > 0;
  for (std::size_t i = 0; i < day.events.size() && !out_of_memory; ++i) {
    RecordedEvent& r = day.events[i];
    tables::ParsedEvent e;
    e.code = r.code;
    e.catalogue_code = r.catalogue_code;
    e.time = r.time;
    e.domain = tables::key_entry(r.ids.domain);
    e.object = tables::key_entry(r.ids.object);
    e.peer = tables::key_entry(r.ids.peer);
    e.user = tables::key_entry(r.ids.user);
    e.text = day.bytes + r.text_offset;
    e.text_length = r.text_length;
    if (adopting) {
      r.entries = {e.domain, e.user, e.object, e.peer};
      if (r.text_length > 0 && e.text[r.text_length - 1] == '\n') e.text[--r.text_length] = '\0';
    } else if (!sink.keep(e)) {
      out_of_memory = true;
    }
  }
  if (adopting) {
    adopted = event_collector.list.adopt(&day);
    out_of_memory = !adopted;
  }
  for (std::size_t i = 0; i < day.sessions.size(); ++i) {
    const RecordedSession& r = day.sessions[i];
    take_session_step(r.fields, r.closes ? SessionStep::close : SessionStep::apply);
  }
  return !out_of_memory;
}

bool read_as_walked(const RecordedDay& day, const WalkProgress& progress) {
  // A day of session records took RUNNING records or not as it was the
  // walk's first file: as the walk reads it, or read again here.
  return !reader_setup.session_records || day.first_file == progress.first_file;
}

}  // namespace audit::log::detail
