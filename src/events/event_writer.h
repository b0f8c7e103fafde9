// src/events/event_writer.h: emit_event, which composes an event and writes
// it as a table row, a mobile list item or a tab-separated line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "events/compose.h"
#include "log/event_record.h"

namespace audit::events {

// Composes `record` (cutting its text in place) and writes it in the form
// the run settings select: a tab-separated line, a mobile item or a table
// row (counted in `rows_printed`). A dropped record writes nothing.
void emit_event(log::EventRecord& record, std::int32_t& rows_printed);

// emit_event for each of `count` records in turn (newest first, as the
// reader hands over a day). Long runs of table rows are rendered on several
// threads and written in their order: the bytes are those of emit_event.
void emit_events(log::EventRecord* records, std::size_t count, std::int32_t& rows_printed);

// The three printed forms, for an already composed event, each in its own
// form whatever run_settings.mobile says. Only the table row counts, in
// `rows_printed`; the first row of a run writes the table header before it.
void write_table_row(const log::EventRecord& record, const ComposedEvent& composed,
                     std::int32_t& rows_printed);
void write_mobile_item(const log::EventRecord& record, const ComposedEvent& composed);
void write_tsv_line(const log::EventRecord& record, const ComposedEvent& composed);

}  // namespace audit::events
