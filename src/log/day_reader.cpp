// The audit log reader. A day file is a sequence of lines, told apart by
// their first byte:
//   "#" id TAB name NL                        name line (any request)
//   "!" ...                                   passed over, but counted
//   time TAB user TAB domain TAB object TAB peer TAB code [TAB text] NL
//                                             event line (a walk of events)
//   kind(0x80..0xFF) field {TAB field} NL     session record (an activity walk),
//                                             fields base-128, bytes with the top bit set
// Everything is parsed in place in the one line buffer; only kept events
// are copied, into the run's event list. This file is the reader's side:
// its path through the line handler, the run's sink, and the file's walk
// from the days read ahead or the file itself.
#include "log/day_reader.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <new>

#include "base/run_settings.h"
#include "log/day_digest.h"
#include "log/day_reader_detail.h"
#include "log/day_workers.h"
#include "log/line_handler.h"
#include "log/name_lines.h"
#include "tables/key_table.h"

namespace audit::log {

ReaderSetup reader_setup;
EventCollector event_collector;
bool reading_extra = false;

namespace {

using base::run_settings;

// The run's own tables, as the consumers' sink.
class RunSink final : public tables::ReportSink {
 public:
  void count_key(const std::uint32_t* words, int n, const char* text, int len,
                 std::uint32_t time) override {
    tables::queue_count_key(words, n, text, len, time);
  }
  void count_domain(std::uint32_t, tables::NameEntry* entry) override {
    if (entry != nullptr) ++entry->count;
  }
  void count_country(std::int32_t code, const char* number) override {
    if (reader_setup.count_country != nullptr) reader_setup.count_country(code, number);
  }
  bool keep(tables::ParsedEvent& e) override {
    // A kept text loses the line's newline.
    std::size_t length = e.text_length;
    if (length > 0 && e.text[length - 1] == '\n') --length;
    const EventRecord record{e.code, e.time, e.domain, e.user, e.object, e.peer, nullptr};
    return event_collector.list.append(record, e.text, length);
  }
};
RunSink run_tables;

std::unique_ptr<tables::MarkSnapshot> run_marks;

// The follow loop's consumer: the event goes on at once, as the record the
// loop's sink takes.
bool forward_parsed(void* state, tables::ParsedEvent& e, tables::ReportSink&) {
  EventRecord record{e.code, e.time, e.domain, e.user, e.object, e.peer, e.text};
  static_cast<detail::ReaderContext*>(state)->forward(record);
  return true;
}

}  // namespace

tables::ReportSink& run_sink() { return run_tables; }

WalkProgress walk_start(const base::RunSettings& s) {
  WalkProgress p;
  p.skip_lines = s.skip_lines;
  p.link_day = s.link_day;
  p.link_line = s.link_line;
  p.rows_left = s.row_limit;
  p.extra_file = s.extra_file;
  p.name_cleanup = s.name_cleanup;
  return p;
}

bool take_marks() {
  reader_setup.marks = nullptr;
  run_marks.reset(new (std::nothrow) tables::MarkSnapshot);
  if (run_marks == nullptr || !run_marks->take()) {
    run_marks.reset();
    return false;
  }
  reader_setup.marks = run_marks.get();
  return true;
}

namespace detail {

ReaderContext::ReaderContext()
    : forwarding{forward_parsed, nullptr, nullptr, this}, own_progress(walk_start(run_settings)) {}

bool ReaderContext::first_file() const { return progress->first_file; }
bool ReaderContext::extra() const { return reading_extra; }

void ReaderContext::name_line(std::uint32_t id, char* name, std::size_t length) const {
  store_name_line(generation, id, name, length, progress->name_cleanup);
}

bool ReaderContext::count_line() {
  WalkProgress& p = *progress;
  const std::int32_t skip_before = p.skip_lines;
  if (skip_before != INT32_MIN) p.skip_lines = skip_before - 1;
  if (skip_before > 0) return false;
  // The "Load more" position counts lines of the day file only.
  if (!reading_extra) ++p.link_line;
  return true;
}

bool ReaderContext::take_id(std::uint32_t id, tables::NameEntry*& entry) const {
  entry = tables::key_entry(id);
  return true;
}

void ReaderContext::pattern_row() const { ++progress->rows_printed; }

bool ReaderContext::count_row() {
  WalkProgress& p = *progress;
  if (p.rows_left != 0 && --p.rows_left == 0) {
    p.more_rows = true;
    if (run_settings.mobile != 0) {
      // This event opens the next page, so its line is not consumed.
      if (!reading_extra) --p.link_line;
      end_of_file = true;
      return false;
    }
  }
  return true;
}

void ReaderContext::session_step(const SessionFields& f, SessionStep step) const {
  take_session_step(f, step);
}

const tables::EventConsumer& ReaderContext::consumer() const {
  return follow ? forwarding : reader_setup.events;
}

void handle_line(ReaderContext& context, char* line, std::size_t length) {
  take_line(context, line, length);
}

void handle_piece(ReaderContext& context, char* piece, std::size_t length) {
  if (length == 0) return;
  if (takes_piece(context.passing_over_rest, piece, length)) take_line(context, piece, length);
}

void read_stream(ReaderContext& context, LogStream& stream, char* buffer) {
  while (!context.end_of_file && !context.out_of_memory) {
    char* line = nullptr;
    const std::size_t length = stream.next_line(buffer, line_read_size, line);
    if (length == 0) break;
    handle_piece(context, line, length);
  }
  const tables::EventConsumer& consumer = reader_setup.events;
  if (consumer.end_of_lines != nullptr) consumer.end_of_lines(consumer.state);
}

}  // namespace detail

namespace {

bool collect(void*, tables::ParsedEvent& e, tables::ReportSink& sink) { return sink.keep(e); }

void emit_collected(void* state, bool print, std::int32_t& rows_printed) {
  auto& collector = *static_cast<EventCollector*>(state);
  if (print && collector.emit != nullptr) {
    collector.list.emit_newest_first(collector.emit, rows_printed);
  } else {
    collector.list.release();
  }
}

}  // namespace

tables::EventConsumer list_collector() {
  tables::EventConsumer consumer{collect, nullptr, emit_collected, &event_collector};
  consumer.keeps_records = true;
  return consumer;
}

void reset_reader() {
  reader_setup = ReaderSetup{};
  run_marks.reset();
  run_tables.joined.release();
  event_collector.list.release();
  event_collector.emit = nullptr;
  reading_extra = false;
  detail::allocations_left = -1;
}

namespace {

// The file's days read ahead (a compressed file whole, or a plain one's
// ranges), merged in order: true when they were there and all could be
// merged, the lines of the file then being done. A day that failed, or was
// read as the walk's first file when the walk reads it as another, leaves the
// whole file to the reader.
bool merge_recorded_days(const char* path, std::uint32_t generation, WalkProgress& progress,
                         bool& out_of_memory) {
  constexpr std::size_t most = 16;
  RecordedDay* days[most];
  const std::size_t count = take_recorded_days(path, days, most);
  bool usable = count > 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (days[i] == nullptr || days[i]->failed || !detail::read_as_walked(*days[i], progress)) usable = false;
  }
  if (usable) {
    reading_extra = false;
    for (std::size_t i = 0; i < count && !out_of_memory; ++i) {
      bool adopted = false;
      out_of_memory = !detail::merge_recorded_part(*days[i], generation, progress, adopted);
      if (adopted) days[i] = nullptr;  // the event list's now
    }
    const tables::EventConsumer& consumer = reader_setup.events;
    if (consumer.end_of_lines != nullptr) consumer.end_of_lines(consumer.state);
  }
  for (std::size_t i = 0; i < count; ++i) release_recorded_day(days[i]);
  return usable;
}

// A compressed day whose digest has the domain table this run reads: its
// table merged as a day read ahead is. False, with nothing done, when there
// is none (or no memory for it).
bool merge_domain_table(const char* path, std::uint32_t generation, WalkProgress& progress,
                        bool& out_of_memory) {
  if (digest_section() != DigestSection::domain_table) return false;
  // One for the walk's days, its memory kept from one to the next.
  static RecordedDay day;
  day.reset();
  if (!record_domain_table(path, day)) return false;
  reading_extra = false;
  bool adopted = false;
  out_of_memory = !detail::merge_recorded_part(day, generation, progress, adopted);
  const tables::EventConsumer& consumer = reader_setup.events;
  if (consumer.end_of_lines != nullptr) consumer.end_of_lines(consumer.state);
  return true;
}

}  // namespace

int read_day_file(int year, int month, int day, int compressed, std::uint32_t generation,
                  WalkProgress& progress) {
  const base::RunSettings& s = base::run_settings;
  const tables::EventConsumer& consumer = reader_setup.events;
  const auto end_of_file = [&](bool print) {
    if (consumer.end_of_file != nullptr)
      consumer.end_of_file(consumer.state, print, progress.rows_printed);
  };
  char buffer[detail::line_buffer_size];
  std::snprintf(buffer, sizeof buffer, "db/audit/%04d/%02d/%02d%s", year, month, day,
                compressed != 0 ? ".gz" : "");
  detail::ReaderContext context;
  context.generation = generation;
  context.progress = &progress;
  if (!merge_recorded_days(buffer, generation, progress, context.out_of_memory) &&
      (compressed == 0 || !merge_domain_table(buffer, generation, progress, context.out_of_memory))) {
    LogStream stream = compressed != 0 ? open_digest(buffer) : LogStream::open_plain(buffer);
    if (compressed != 0 && !stream.ok()) stream = LogStream::open_gzip(buffer);
    if (!stream.ok()) return 0;
    reading_extra = false;
    detail::read_stream(context, stream, buffer);
  }
  if (context.out_of_memory) {
    end_of_file(false);
    return 1;
  }

  if (compressed == 0 && progress.extra_file != nullptr) {
    LogStream extra = LogStream::open_plain(progress.extra_file);
    if (extra.ok()) {
      // Deleted once opened, whatever happens to the reading.
      ::unlink(progress.extra_file);
      progress.extra_file = nullptr;
      reading_extra = true;
      progress.name_cleanup = false;
      ++context.generation;
      context.end_of_file = false;
      context.passing_over_rest = false;
      detail::read_stream(context, extra, buffer);
      reading_extra = false;
      if (context.out_of_memory) {
        end_of_file(false);
        return 1;
      }
    }
  }

  if (reader_setup.session_records) {
    // Without session rows the closed sessions are of no more use.
    if ((s.report_flags & 1) == 0 && reader_setup.recycle_sessions != nullptr)
      reader_setup.recycle_sessions();
  } else {
    end_of_file(true);
  }
  return progress.more_rows ? 1 : 0;
}

}  // namespace audit::log
