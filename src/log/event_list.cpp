// The event list of a report: records in two growing blocks, and the days
// read ahead that it keeps whole.
#include "log/event_list.h"

#include <cstdlib>
#include <cstring>

namespace audit::log::detail {

long allocations_left = -1;

namespace {

void* reallocate(void* old, std::size_t bytes) {
  if (allocations_left == 0) return nullptr;
  if (allocations_left > 0) --allocations_left;
  return std::realloc(old, bytes);
}

constexpr std::size_t first_record_capacity = 256;
constexpr std::size_t first_text_capacity = 16 * 1024;

}  // namespace

bool EventList::append(const EventRecord& record, const char* text, std::size_t length) {
  if (count_ == capacity_) {
    const std::size_t capacity = capacity_ != 0 ? capacity_ * 2 : first_record_capacity;
    void* grown = reallocate(records_, capacity * sizeof(CollectedEvent));
    if (grown == nullptr) return false;
    records_ = static_cast<CollectedEvent*>(grown);
    capacity_ = capacity;
  }
  const std::size_t needed = text_used_ + length + 1;
  if (needed > text_capacity_) {
    std::size_t capacity = text_capacity_ != 0 ? text_capacity_ * 2 : first_text_capacity;
    while (capacity < needed) capacity *= 2;
    void* grown = reallocate(texts_, capacity);
    if (grown == nullptr) return false;
    texts_ = static_cast<char*>(grown);
    text_capacity_ = capacity;
  }
  char* copy = texts_ + text_used_;
  if (length > 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  records_[count_++] = {record.code,   record.time, record.domain, record.user,
                        record.object, record.peer, text_used_};
  text_used_ = needed;
  return true;
}

bool EventList::adopt(RecordedDay* day) {
  if (adopted_count_ == adopted_capacity_) {
    const std::size_t capacity = adopted_capacity_ != 0 ? adopted_capacity_ * 2 : 16;
    void* grown = reallocate(adopted_, capacity * sizeof(Adopted));
    if (grown == nullptr) return false;
    adopted_ = static_cast<Adopted*>(grown);
    adopted_capacity_ = capacity;
  }
  adopted_[adopted_count_++] = {count_, day};
  return true;
}

EventRecord EventList::at(std::size_t i) const {
  const CollectedEvent& e = records_[i];
  return {e.code, e.time, e.domain, e.user, e.object, e.peer, texts_ + e.text_offset};
}

template <typename Take>
void EventList::for_each_newest_first(Take take) const {
  // The log is in time order, so the last record kept is the newest; an
  // adopted day's records come after the list's own ones made before it.
  std::size_t own = count_;
  for (std::size_t a = adopted_count_; a-- > 0;) {
    while (own > adopted_[a].after) take(at(--own));
    const RecordedDay& day = *adopted_[a].day;
    for (std::size_t i = day.events.size(); i-- > 0;) {
      const RecordedEvent& r = day.events[i];
      take(EventRecord{r.code, r.time, r.entries.domain, r.entries.user, r.entries.object,
                       r.entries.peer, day.bytes + r.text_offset});
    }
  }
  while (own > 0) take(at(--own));
}

std::size_t EventList::size() const {
  std::size_t total = count_;
  for (std::size_t a = 0; a < adopted_count_; ++a) total += adopted_[a].day->events.size();
  return total;
}

void EventList::emit_newest_first(void (*emit)(EventRecord& record)) {
  for_each_newest_first([emit](EventRecord record) {
    if (emit != nullptr) emit(record);
  });
  release();
}

void EventList::emit_newest_first(void (*emit_run)(EventRecord* records, std::size_t count,
                                                   std::int32_t& rows_printed),
                                  std::int32_t& rows_printed) {
  // Runs long enough to share among threads, short enough to stay small.
  constexpr std::size_t run_length = 16384;
  const std::size_t total = size();
  const std::size_t length = total < run_length ? total : run_length;
  auto* run = static_cast<EventRecord*>(std::malloc(length * sizeof(EventRecord) + 1));
  std::size_t n = 0;
  for_each_newest_first([&](EventRecord record) {
    if (run == nullptr) {
      // Without room for a run, one record at a time.
      emit_run(&record, 1, rows_printed);
      return;
    }
    run[n++] = record;
    if (n == length) {
      emit_run(run, n, rows_printed);
      n = 0;
    }
  });
  if (n > 0) emit_run(run, n, rows_printed);
  std::free(run);
  release();
}

void EventList::release() {
  std::free(records_);
  std::free(texts_);
  records_ = nullptr;
  texts_ = nullptr;
  count_ = capacity_ = text_used_ = text_capacity_ = 0;
  for (std::size_t a = 0; a < adopted_count_; ++a) release_recorded_day(adopted_[a].day);
  std::free(adopted_);
  adopted_ = nullptr;
  adopted_count_ = adopted_capacity_ = 0;
}

}  // namespace audit::log::detail
