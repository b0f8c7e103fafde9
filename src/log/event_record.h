// src/log/event_record.h: one event as the reader hands it to its consumer.
#pragma once

#include <cstdint>

#include "tables/name_table.h"

namespace audit::log {

struct EventRecord {
  std::int32_t code = 0;
  std::uint32_t time = 0;  // already shifted by time_offset
  tables::NameEntry* domain = nullptr;
  tables::NameEntry* user = nullptr;
  tables::NameEntry* object = nullptr;
  tables::NameEntry* peer = nullptr;
  char* text = nullptr;  // writable parameter text; composition cuts it in place
};

// Where the follow loop hands each event it reads: a plain function and the
// state it works on, so the loop needs to know nothing of its consumer.
struct EventSink {
  void (*consume)(void* state, EventRecord& record) = nullptr;
  void* state = nullptr;

  void operator()(EventRecord& record) const {
    if (consume != nullptr) consume(state, record);
  }
};

}  // namespace audit::log
