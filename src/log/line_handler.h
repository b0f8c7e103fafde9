// src/log/line_handler.h: what happens to one line of a day file, written
// once for both places a line is read. A Path is where the lines of one
// stream go: the reader's (detail::ReaderContext: the run's tables, the
// walk's progress) or a worker's (one day's own tables, replayed by the
// merge). Both hand every event that passes to the run's consumer, through
// the sink the path gives it. A path answers:
//   sink()                       the consumer's tables::ReportSink
//   following(), names_alone()   the follow loop's modes (false on a worker)
//   first_file(), extra()        RUNNING records count; the -S extra file
//   name_line(id, name, length)  a name line, tidied in place
//   count_line()                 every other line; false: the page skips it
//   take_id(id, entry)           the entry of an id, in the one order entries are
//                                made; false: the path cannot judge the line
//   pattern_row()                a message an SMS pattern counted as a row
//   count_row()                  an event that passed; false: it opens the next page
//   session_step(fields, step)   a session record that passed
//   consumer()                   the consumer of the stream's events
//   fail()                       memory ran out (or the day cannot be judged)
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/run_settings.h"
#include "log/day_reader.h"
#include "log/name_lines.h"
#include "log/session_records.h"
#include "tables/key_table.h"
#include "tables/parsed_event.h"

namespace audit::log::detail {

// The checks of an event line that need nothing but the line and what the
// run has fixed before its walk: the fields, the code and its catalogue entry,
// codes 1 and 2 without an object, code 9 of user 9, the SMS pattern's cut.
// `e.time` is still the line's own.
[[nodiscard]] bool check_event_line(char* line, char* limit, tables::ParsedEvent& e,
                                    bool& pattern_cut);

// A full piece without a newline is the start of a longer line: only that
// start is parsed, so text inside a long event can never pass for a line.
// True when `piece` is to be handled as a line; `passing_over_rest` carries
// the state from one piece to the next.
[[nodiscard]] bool takes_piece(bool& passing_over_rest, const char* piece, std::size_t length);

// The selection mark of `id` as the walk began: the snapshot's, or the
// entry's own where no snapshot could be had (on the reader only: the
// workers never start without one).
[[nodiscard]] inline unsigned char mark_at_start(std::uint32_t id, const tables::NameEntry* entry) {
  const tables::MarkSnapshot* marks = reader_setup.marks;
  return marks != nullptr ? marks->mark_of_id(id) : tables::mark_of(entry);
}

// The rest of the checks, on what check_event_line passed, and the
// consumer. `e.text` is NUL-terminated where a pattern cut it.
template <class Path>
void take_event(Path& path, tables::ParsedEvent& e, bool pattern_cut) {
  const base::RunSettings& s = base::run_settings;
  if (pattern_cut) {
    path.sink().count_country(e.catalogue_code, e.text);
    if ((s.report_flags & 1) == 0) {
      path.pattern_row();
      return;
    }
  }
  if (path.following() && e.user_id == 0) return;
  if (!path.take_id(e.domain_id, e.domain) || !path.take_id(e.object_id, e.object) ||
      !path.take_id(e.peer_id, e.peer) || !path.take_id(e.user_id, e.user))
    return;
  const tables::Selection& selection = reader_setup.selection;
  if (selection.domains || selection.objects) {
    const unsigned char domain = mark_at_start(e.domain_id, e.domain);
    e.object_marks = mark_at_start(e.object_id, e.object);
    e.peer_marks = mark_at_start(e.peer_id, e.peer);
    const unsigned char user = mark_at_start(e.user_id, e.user);
    const auto role = static_cast<unsigned char>(e.object_marks | domain | e.peer_marks);
    if (!tables::passes_selection_marks(selection, role, static_cast<unsigned char>(role | user)))
      return;
  }
  // The limit counts events of every request that has one, count reports
  // included: it is what ends their walk after the day that reached it.
  if (!path.count_row()) return;
  e.time += static_cast<std::uint32_t>(s.time_offset);
  const tables::EventConsumer& consumer = path.consumer();
  if (consumer.take != nullptr && !consumer.take(consumer.state, e, path.sink())) path.fail();
}

// A session record through the selection (on the marks of its six ids) to
// its step.
template <class Path>
void take_session_record(Path& path, char* line) {
  SessionFields f;
  FieldState session_id_state = FieldState::missing;
  if (!parse_session_record(line, path.first_file(), path.extra(), f, session_id_state)) return;
  const tables::Selection& selection = reader_setup.selection;
  if (takes_selection(f, selection)) {
    const std::array<std::uint32_t, 6> ids = selection_ids(f);
    unsigned char marks[6];
    for (std::size_t i = 0; i < ids.size(); ++i) {
      tables::NameEntry* entry = nullptr;
      if (!path.take_id(ids[i], entry)) return;
      marks[i] = mark_at_start(ids[i], entry);
    }
    const auto role = static_cast<unsigned char>(marks[1] | marks[3] | marks[5]);
    const auto tested = static_cast<unsigned char>(role | marks[0] | marks[2] | marks[4]);
    if (!tables::passes_selection_marks(selection, role, tested)) return;
  }
  const SessionStep step = session_step(f, session_id_state);
  if (step != SessionStep::none) path.session_step(f, step);
}

// One line (or the first piece of a long one) of `length` bytes: a name
// line, an event line or a session record, with every check of its kind.
// The text ends at its newline or its first NUL, whichever comes first;
// line[length] must be NUL, or the line must end in its newline with
// LogStream::block_padding readable bytes after it.
template <class Path>
void take_line(Path& path, char* line, std::size_t length) {
  char* const limit = line + length;
  const auto first = static_cast<unsigned char>(line[0]);
  if (length > 0 && first == '#') {
    std::uint32_t id = 0;
    char* name = nullptr;
    std::size_t name_length = 0;
    if (parse_name_line(line + 1, limit, id, name, name_length)) path.name_line(id, name, name_length);
    return;
  }
  if (path.names_alone() || !path.count_line()) return;
  if (first == '!') return;
  // A walk reads either event lines or session records.
  const unsigned kind = reader_setup.session_records ? 0x80u : 0u;
  if ((first & 0x80u) != kind) return;
  if (kind != 0) {
    take_session_record(path, line);
    return;
  }
  tables::ParsedEvent e;
  bool pattern_cut = false;
  if (check_event_line(line, limit, e, pattern_cut)) take_event(path, e, pattern_cut);
}

}  // namespace audit::log::detail
