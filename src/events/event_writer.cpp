#include "events/event_writer.h"

namespace audit::events {
void (*forward_sink)(const ComposedEvent&, std::uint32_t) = nullptr;
void emit_event(log::EventRecord&) {}
void write_table_row(const log::EventRecord&, const ComposedEvent&) {}
void write_mobile_item(const log::EventRecord&, const ComposedEvent&) {}
void write_tsv_line(const log::EventRecord&, const ComposedEvent&) {}  // TODO: stub
}  // namespace audit::events
