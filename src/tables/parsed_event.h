// src/tables/parsed_event.h: an event line that passed every check of the
// reader, and the consumer a run hands it to. It sits with the tables, below
// every consumer's folder, because it is made of their entries: the key table
// counts it, the reader's list keeps it, the catalogue counts its country.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tables/name_table.h"

namespace audit::tables {

struct ParsedEvent {
  std::int32_t code = 0;            // after codes 1 and 2 without an object became 51, 52
  std::int32_t catalogue_code = 0;  // the code as read: its entry holds the SMS counts
  std::uint32_t time = 0;           // time_offset already added
  std::uint32_t domain_id = 0;
  std::uint32_t user_id = 0;
  std::uint32_t object_id = 0;
  std::uint32_t peer_id = 0;
  // key_entry of the ids; null only when memory ran out.
  NameEntry* domain = nullptr;
  NameEntry* user = nullptr;
  NameEntry* object = nullptr;
  NameEntry* peer = nullptr;
  // The parameter text in the line, writable: from behind the home prefix
  // when an SMS pattern cut it (the cut is a NUL), else to the line's end,
  // its newline included. Only a cut or a copied line has a NUL behind it:
  // a line in place is followed by the next one, so read by the length.
  char* text = nullptr;
  std::size_t text_length = 0;
};

// What a run does with its events, chosen once by the program entry.
struct EventConsumer {
  // One event; false when memory ran out (the reader's call then ends).
  bool (*take)(void* state, ParsedEvent& event) = nullptr;
  // The lines of one stream are done (a day file, then the extra file).
  void (*end_of_lines)(void* state) = nullptr;
  // The reader's call is done: what was kept is printed, or dropped when
  // `print` is false (memory ran out).
  void (*end_of_file)(void* state, bool print) = nullptr;
  void* state = nullptr;
};

}  // namespace audit::tables
