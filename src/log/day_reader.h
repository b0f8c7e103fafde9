// src/log/day_reader.h: reads one day file of a report (or follows the live
// log) and hands what passes to the consumer the program installed, with
// the sink of the run's tables; the walk's progress it moves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/event_list.h"
#include "log/event_record.h"
#include "log/session_format.h"
#include "tables/key_table.h"
#include "tables/parsed_event.h"

namespace audit::base {
struct RunSettings;
}

namespace audit::log {

// Where a walk of the period stands: owned by the walk, started from the
// request, and moved only by the reader and the merge it is handed to (the
// request itself stays as parsed).
struct WalkProgress {
  // Lines (other than name lines) still to pass over before the page
  // starts; it counts on below 0 and stops at INT32_MIN.
  std::int32_t skip_lines = 0;
  // The "Load more" position: the days the walk is past, the line in its day.
  std::int32_t link_day = 0;
  std::int32_t link_line = 0;
  std::int32_t rows_left = 0;  // events still accepted; 0 = no limit
  bool more_rows = false;      // the limit was reached
  bool first_file = true;      // the walk's first file is read: RUNNING records count
  const char* extra_file = nullptr;  // the -S file still to read after the plain day
  bool name_cleanup = true;          // names tidied; off once the extra file was read
  // Rows written so far: counted by the printers the walk hands it to, and
  // by the reader for the messages an SMS pattern matched.
  std::int32_t rows_printed = 0;
};
[[nodiscard]] WalkProgress walk_start(const base::RunSettings& s);

// What a run does with what the reader finds, installed once by the program
// entry: the reader itself knows neither the catalogue, the writers nor the
// session table.
struct ReaderSetup {
  // Where every event line that passed the checks goes.
  tables::EventConsumer events;
  // The catalogue, seen through two calls: whether a code is enabled, and
  // the count of an SMS message's destination country into its entry.
  bool (*code_enabled)(std::int32_t code) = nullptr;
  // Some codes of the catalogue are not asked for: a line's code is then
  // looked at before the fields in front of it are read.
  bool code_first = false;
  void (*count_country)(std::int32_t code, const char* number) = nullptr;
  // `count` messages of `code` to the country with index `country`, counted
  // elsewhere (a day read ahead), into the entry's SMS counts.
  void (*add_countries)(std::int32_t code, int country, std::uint32_t count) = nullptr;
  // Which halves of the selection test apply, and the marks they test as
  // the walk began (null: none taken, or no memory for them; the reader then
  // reads the entries' own marks, and no day is read ahead).
  tables::Selection selection;
  const tables::MarkSnapshot* marks = nullptr;
  // The walk reads session records (an activity walk), not event lines.
  bool session_records = false;
  void (*apply_session_record)(const SessionFields& fields) = nullptr;
  // A RUNNING record without start time or bytes: close the open session
  // with this id, if there is one.
  void (*close_open_session)(std::uint32_t session_id) = nullptr;
  void (*recycle_sessions)() = nullptr;
};
extern ReaderSetup reader_setup;

// A report's event list: the events of each day file in reading order,
// handed newest first to `emit` (in runs) at the end of the file.
struct EventCollector {
  detail::EventList list;
  // Writes a run of records, counting the rows it prints in `rows_printed`.
  void (*emit)(EventRecord* records, std::size_t count, std::int32_t& rows_printed) = nullptr;
};
extern EventCollector event_collector;

// The consumer that keeps each event, without its text's newline, in
// event_collector; the end of a file prints them or, after a failure, drops
// them. It keeps records and nothing else: a day read ahead becomes the
// list's as it is.
[[nodiscard]] tables::EventConsumer list_collector();

// The sink of the run's own tables, on the reader's thread: keys into the
// key table's counting queue, counts into the entries, countries into the
// catalogue (reader_setup.count_country), kept events into event_collector.
[[nodiscard]] tables::ReportSink& run_sink();

// Takes the snapshot of the selection marks into reader_setup.marks, once
// the command line has marked the entries; false when memory ran out.
bool take_marks();

// The reader's state back to the program's start.
void reset_reader();

// On while the -S extra file is being read.
extern bool reading_extra;

// Reads db/audit/YYYY/MM/DD (".gz" when compressed), then the -S extra file
// after a plain one, moving `progress`. 0: the file could not be opened; 1:
// out of memory (no record of the call printed); otherwise more_rows when
// done.
int read_day_file(int year, int month, int day, int compressed, std::uint32_t generation,
                  WalkProgress& progress);

}  // namespace audit::log
