// src/log/day_reader.h: reads one day file of a report (or follows the live
// log) and hands what passes to the consumers the program installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/day_workers.h"
#include "log/event_list.h"
#include "log/event_record.h"
#include "log/session_format.h"
#include "tables/key_table.h"
#include "tables/parsed_event.h"

namespace audit::log {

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
  // What the workers of a walk make of a day for the run's consumer.
  DayWork day_work;
  // Which halves of the selection test apply.
  tables::Selection selection;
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
  void (*emit)(EventRecord* records, std::size_t count) = nullptr;
};
extern EventCollector event_collector;

// The consumer that keeps each event, without its text's newline, in
// `collector`; the end of a file prints them or, after a failure, drops them.
[[nodiscard]] tables::EventConsumer list_collector(EventCollector& collector);
// Keeps one event as list_collector's consumer does; false when memory ran out.
[[nodiscard]] bool take_collected(EventCollector& collector, tables::ParsedEvent& event);

// The reader's state back to the program's start.
void reset_reader();

// On while the -S extra file is being read.
extern bool reading_extra;

// Reads db/audit/YYYY/MM/DD (".gz" when compressed), then the -S extra file
// after a plain one. 0: the file could not be opened; 1: out of memory (no
// record of the call printed); otherwise more_rows when done.
int read_day_file(int year, int month, int day, int compressed, std::uint32_t generation);

}  // namespace audit::log
