#include "events/catalogue.h"

namespace audit::events {
EventCatalogue event_catalogue;
EventText default_entry;
EventText* catalogue_entry(int code) {
  return code >= 0 && code < catalogue_slots ? event_catalogue.slots[code] : nullptr;
}
const char* column_label(Label) { return ""; }
int load_catalogue(const char*, const char*) { return 0; }
void set_template(EventText&, const char*) {}
void scan_template(EventText&) {}
void enable_all_codes() {}
void clear_catalogue() { event_catalogue = EventCatalogue{}; }  // TODO: stub (labels)
}  // namespace audit::events
