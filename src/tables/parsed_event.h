// src/tables/parsed_event.h: an event line that passed every check of the
// reader, the consumer a run hands it to, and the sink the consumer counts
// or keeps it in. They sit with the tables, below every consumer's folder,
// because they are made of their entries: the key table counts an event,
// the reader's list keeps it, the catalogue counts its country.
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
  // key_entry of the ids on the reader's thread; null when memory ran out,
  // and always on a worker, which never touches the run's tables.
  NameEntry* domain = nullptr;
  NameEntry* user = nullptr;
  NameEntry* object = nullptr;
  NameEntry* peer = nullptr;
  // The selection marks of the object and the peer as the walk began (0
  // when nothing is selected).
  unsigned char object_marks = 0;
  unsigned char peer_marks = 0;
  // The parameter text in the line, writable: from behind the home prefix
  // when an SMS pattern cut it (the cut is a NUL), else to the line's end,
  // its newline included. Only a cut or a copied line has a NUL behind it:
  // a line in place is followed by the next one, so read by the length.
  char* text = nullptr;
  std::size_t text_length = 0;
};

// Room to put the home prefix before a number, grown as needed; one a
// thread.
struct JoinBuffer {
  char* text = nullptr;
  std::size_t capacity = 0;

  JoinBuffer() = default;
  JoinBuffer(const JoinBuffer&) = delete;
  JoinBuffer& operator=(const JoinBuffer&) = delete;
  ~JoinBuffer() { release(); }
  void release();
};

// Where a consumer puts what it makes of an event: the run's own tables on
// the reader's thread, or one day's tables on a worker, which the reader
// replays into the run's in walk order. A consumer's code is the same for
// both; only the sink knows which it is.
class ReportSink {
 public:
  // One occurrence of a counter key (n words, then `len` text bytes) at `time`.
  virtual void count_key(const std::uint32_t* words, int n, const char* text, int len,
                         std::uint32_t time) = 0;
  // One more in the count of the entry of `id`; `entry` is its entry where
  // the sink has one (null on a worker, or when memory ran out).
  virtual void count_domain(std::uint32_t id, NameEntry* entry) = 0;
  // One message of catalogue code `code` to the country of `number`.
  virtual void count_country(std::int32_t code, const char* number) = 0;
  // Keeps the event for the list printed at the end of its file; false
  // when memory ran out.
  [[nodiscard]] virtual bool keep(ParsedEvent& event) = 0;

  JoinBuffer joined;  // the number counter's room, one a sink

 protected:
  ReportSink() = default;
  ~ReportSink() = default;
};

// What a run does with its events, chosen once by the program entry.
struct EventConsumer {
  // One event into `sink`; false when memory ran out (the reader's call
  // then ends).
  bool (*take)(void* state, ParsedEvent& event, ReportSink& sink) = nullptr;
  // The lines of one stream are done (a day file, then the extra file).
  void (*end_of_lines)(void* state) = nullptr;
  // The reader's call is done: what was kept is printed, its rows counted
  // in the walk's `rows_printed`, or dropped when `print` is false (memory
  // ran out).
  void (*end_of_file)(void* state, bool print, std::int32_t& rows_printed) = nullptr;
  void* state = nullptr;
  // Keeps every passing event and nothing else: a day read ahead is then
  // kept as it is, its records becoming the list's, rather than copied.
  bool keeps_records = false;
  // A large plain day may be read in ranges. Not for a consumer that copies
  // what it keeps, which would then hold the day twice.
  bool in_ranges = true;
};

}  // namespace audit::tables
