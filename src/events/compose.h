// src/events/compose.h: turns an event record into the parts every output
// form writes: user text, event name, information text and their ids.
#pragma once

#include <cstdint>

#include "events/catalogue.h"
#include "log/event_record.h"

namespace audit::events {

constexpr int message_size = 256;

struct ComposedEvent {
  const char* user_text = "";
  const char* user_suffix = nullptr;  // null, " (local)" or "&bull;"
  const char* event_name = "";
  const char* info_text = "";
  std::uint32_t user_id = 0;
  std::uint32_t object_id = 0;
  std::uint32_t domain_id = 0;
  std::uint32_t info_id = 0;
  const EventText* entry = nullptr;  // the catalogue entry of the code
  char message[message_size + 1] = {};  // holds an expanded template
};

// Composes `record` into `composed`; false when the record is dropped. Cuts
// the record's text in place (fields end in NULs); the views live as long as
// the record's text and `composed` (info_text may point into its message).
// A peer entry with id 0 stands for no peer, as the log writes it.
[[nodiscard]] bool compose_event(log::EventRecord& record, ComposedEvent& composed);

}  // namespace audit::events
