// src/events/event_writer.h: emit_event, which composes an event and writes
// it as a table row, a mobile list item, a tab-separated line or a datagram.
#pragma once

#include <cstdint>

#include "events/compose.h"
#include "log/event_record.h"

namespace audit::events {

// Installed by the forwarder; called instead of printing while forwarding.
extern void (*forward_sink)(const ComposedEvent& composed, std::uint32_t time);

void emit_event(log::EventRecord& record);

// The three printed forms, for an already composed event.
void write_table_row(const log::EventRecord& record, const ComposedEvent& composed);
void write_mobile_item(const log::EventRecord& record, const ComposedEvent& composed);
void write_tsv_line(const log::EventRecord& record, const ComposedEvent& composed);

}  // namespace audit::events
