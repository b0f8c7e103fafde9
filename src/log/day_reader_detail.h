// src/log/day_reader_detail.h: the reader's per-call state and its handling
// of one line, shared by read_day_file and the follow mode of the live log;
// and the worker's side of a day read ahead, with its merge.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "log/day_reader.h"
#include "log/day_workers.h"
#include "log/event_record.h"
#include "log/log_stream.h"
#include "log/session_records.h"
#include "tables/parsed_event.h"

namespace audit::log::detail {

// One line buffer: a line takes at most 3998 bytes and its NUL; a longer
// line arrives in pieces of that size.
constexpr std::size_t line_buffer_size = 4000;
constexpr std::size_t line_read_size = line_buffer_size - 1;
constexpr std::size_t longest_piece = line_read_size - 1;

// Everything a call of the reader owns; nothing of it survives the call.
// It is the reader's path of the line handler (log/line_handler.h).
struct ReaderContext {
  std::uint32_t generation = 0;  // of the file being read; the extra file gets one more
  bool follow = false;           // following the live log: forward, do not collect
  // Follow mode only: take the name lines and pass over every other line
  // without counting it (catching up on names before starting at the end).
  bool names_only = false;
  // Inside the continuation pieces of a long line; cleared when a new file
  // starts, since a file that ends inside a line has no more of it.
  bool passing_over_rest = false;
  bool end_of_file = false;        // the mobile row limit ended this file
  bool out_of_memory = false;      // the consumer ran out of memory: result 1
  EventSink forward;               // follow mode: where each event goes at once
  // Follow mode's consumer: hands each event to `forward`.
  tables::EventConsumer forwarding;
  // The walk's progress while read_day_file reads; the context's own for
  // the follow loop.
  WalkProgress own_progress;
  WalkProgress* progress = &own_progress;

  ReaderContext();
  ReaderContext(const ReaderContext&) = delete;
  ReaderContext& operator=(const ReaderContext&) = delete;

  // The line handler's path.
  [[nodiscard]] tables::ReportSink& sink() const { return run_sink(); }
  [[nodiscard]] bool following() const { return follow; }
  [[nodiscard]] bool names_alone() const { return names_only; }
  [[nodiscard]] bool first_file() const;
  [[nodiscard]] bool extra() const;
  void name_line(std::uint32_t id, char* name, std::size_t length) const;
  [[nodiscard]] bool count_line();
  [[nodiscard]] bool take_id(std::uint32_t id, tables::NameEntry*& entry) const;
  void pattern_row() const;
  [[nodiscard]] bool count_row();
  void session_step(const SessionFields& f, SessionStep step) const;
  [[nodiscard]] const tables::EventConsumer& consumer() const;
  void fail() { out_of_memory = true; }
};

// Handles one piece as read by LogStream::next_line(buf, line_read_size):
// `length` bytes, ending in a NUL or a newline and padding as handle_line
// says. Continuation pieces of a line that
// did not fit are passed over, so a line counts once and only its first
// piece is parsed. Fields are cut in place.
void handle_piece(ReaderContext& context, char* piece, std::size_t length);

// Handles one line (or the first piece of a long one) of `length` bytes, as
// take_line in log/line_handler.h says.
void handle_line(ReaderContext& context, char* line, std::size_t length);

// A day read ahead on a worker (see day_workers.h): a compressed file whole
// (`end` is whole_file) or the bytes [begin, end) of a plain one, through the
// line handler into the day's own tables with `consumer`. Its merge by the
// reader leaves the same tables, counters and output as reading it here.
// `stop` set: the walk ended, the day is given up (failed).
void record_day_file(RecordedDay& day, const char* path, std::uint64_t begin, std::uint64_t end,
                     const tables::EventConsumer& consumer, const std::atomic<bool>& stop);
// The merge of one day or range without what ends a file: the day's sink
// replayed into the run's, whatever the report; false when memory ran out.
// `adopted`: an event list took the day itself (it is the list's to
// release). read_as_walked: the day was read as the walk's first file exactly
// when the walk reads it as such (else the reader reads it again itself).
[[nodiscard]] bool merge_recorded_part(RecordedDay& day, std::uint32_t generation,
                                       WalkProgress& progress, bool& adopted);
[[nodiscard]] bool read_as_walked(const RecordedDay& day, const WalkProgress& progress);

// Reads pieces from `stream` until its end, the mobile row limit or out of
// memory; `buffer` has line_buffer_size bytes.
void read_stream(ReaderContext& context, LogStream& stream, char* buffer);

}  // namespace audit::log::detail
