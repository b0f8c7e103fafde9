// src/log/event_list.h: the events of one day file kept for printing at its
// end, newest first; owned by the report's collector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/day_workers.h"
#include "log/event_record.h"
#include "tables/name_table.h"

namespace audit::log::detail {

// An event kept for printing at the end of its file. The text lives in the
// list's text arena, so a record is a fixed 48 bytes and the list grows in
// two blocks rather than one allocation per event.
struct CollectedEvent {
  std::int32_t code;
  std::uint32_t time;
  tables::NameEntry* domain;
  tables::NameEntry* user;
  tables::NameEntry* object;
  tables::NameEntry* peer;
  std::size_t text_offset;
};

// The events of one call in reading order; both blocks grow geometrically.
class EventList {
 public:
  EventList() = default;
  EventList(const EventList&) = delete;
  EventList& operator=(const EventList&) = delete;
  ~EventList() { release(); }

  // Keeps the record with a copy of `length` bytes of `text` (a NUL is
  // added). false, and nothing kept, when memory cannot be had.
  [[nodiscard]] bool append(const EventRecord& record, const char* text, std::size_t length);
  // Takes a day read ahead whose events have their entries in place and
  // their texts cut at the newline, as the next events, without a copy; the
  // list releases it. false, and the day still the caller's, when memory
  // cannot be had.
  [[nodiscard]] bool adopt(RecordedDay* day);
  [[nodiscard]] std::size_t size() const;
  // The list's own record `i` with its text, a writable view into the
  // arena that stays valid until the next append or release.
  [[nodiscard]] EventRecord at(std::size_t i) const;
  // Hands every record to `emit`, newest first, then frees the list.
  void emit_newest_first(void (*emit)(EventRecord& record));
  // The same, handing over runs of records (with the walk's count of rows
  // printed), then frees the list.
  void emit_newest_first(void (*emit_run)(EventRecord* records, std::size_t count,
                                          std::int32_t& rows_printed),
                         std::int32_t& rows_printed);
  void release();

 private:
  template <typename Take>
  void for_each_newest_first(Take take) const;

  struct Adopted {
    std::size_t after;  // the list's own records before it
    RecordedDay* day;
  };
  CollectedEvent* records_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  char* texts_ = nullptr;
  std::size_t text_used_ = 0;
  std::size_t text_capacity_ = 0;
  Adopted* adopted_ = nullptr;
  std::size_t adopted_count_ = 0;
  std::size_t adopted_capacity_ = 0;
};

// Tests only: the next `allocations_left` allocations of the event list
// succeed and the following ones fail; a negative value never fails.
extern long allocations_left;

}  // namespace audit::log::detail
