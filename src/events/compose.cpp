#include "events/compose.h"

namespace audit::events {
bool compose_event(log::EventRecord&, ComposedEvent&) { return false; }  // TODO: stub
}  // namespace audit::events
