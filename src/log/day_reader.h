// src/log/day_reader.h: reads one day file of a report (or follows the live
// log) and hands what passes to the consumers the program installed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/event_record.h"
#include "log/session_format.h"

namespace audit::log {

// What the reader hands on; the program entry installs them once per run so
// that the reader does not depend on the writers or the session table.
struct ReaderHooks {
  void (*emit_event)(EventRecord& record) = nullptr;
  void (*apply_session_record)(const SessionFields& fields) = nullptr;
  // A RUNNING record without start time or bytes: close the open session
  // with this id, if there is one.
  void (*close_open_session)(std::uint32_t session_id) = nullptr;
  void (*recycle_sessions)() = nullptr;
  // When set, the events of a file go here in runs (newest first, in order)
  // rather than one by one to emit_event.
  void (*emit_events)(EventRecord* records, std::size_t count) = nullptr;
};
extern ReaderHooks reader_hooks;

// On while the -S extra file is being read.
extern bool reading_extra;

// Reads db/audit/YYYY/MM/DD (".gz" when compressed), then the -S extra file
// after a plain one. 0: the file could not be opened; 1: out of memory (no
// record of the call printed); otherwise more_rows when done.
int read_day_file(int year, int month, int day, int compressed, std::uint32_t generation);

}  // namespace audit::log
