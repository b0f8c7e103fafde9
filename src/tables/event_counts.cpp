/*
 * Counts each event into the sink passed with it: as a five-word key, as domains, or as a phone
 * number under a domain and user. The factories at the end pair a take function with the settings
 * it reads through its state pointer and, where keys are counted, with a flush of the key table's
 * queue. The take functions return true even for an event they leave uncounted.
 */
#include "tables/event_counts.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tables/key_table.h"

namespace audit::tables {

namespace {

bool is_digit_or_plus(char c) { return (c >= '0' && c <= '9') || c == '+'; }

bool take_summary(void*, ParsedEvent& e, ReportSink& sink) {
  if (e.code == 0) return true;
  const std::uint32_t words[5] = {e.domain_id, e.object_id, e.peer_id, e.user_id,
                                  static_cast<std::uint32_t>(e.code)};
  sink.count_key(words, 5, nullptr, 0, e.time);
  return true;
}

bool take_domain(void* state, ParsedEvent& e, ReportSink& sink) {
  const auto& settings = *static_cast<const CountSettings*>(state);
  if (counts_as_domain(settings, e.object_id, e.object_marks)) {
    sink.count_domain(e.object_id, e.object);
  } else {
    sink.count_domain(e.domain_id, e.domain);
  }
  // Counted on top of the domain above, so one event can count twice.
  if (counts_as_domain(settings, e.peer_id, e.peer_marks)) sink.count_domain(e.peer_id, e.peer);
  return true;
}

bool take_number(void* state, ParsedEvent& e, ReportSink& sink) {
  const auto& settings = *static_cast<const CountSettings*>(state);
  // The number is the first field of the text: up to a tab, the newline or
  // the text's end.
  std::string_view number(e.text, e.text_length);
  number = number.substr(0, number.find_first_of("\t\n"));
  if (const std::size_t nul = number.find('\0'); nul != std::string_view::npos)
    number = number.substr(0, nul);
  while (!number.empty() && !is_digit_or_plus(number.front())) number.remove_prefix(1);
  if (number.empty()) return true;
  const std::string& home = settings.home_prefix;
  // Points into the event's text with no terminating NUL, so the length must travel with it.
  const char* counted = number.data();
  std::size_t length = number.size();
  // With home "+49", "(30) 12" has lost its bracket by now and becomes "+4930) 12"; only leading
  // characters are stripped.
  if (number.front() != '+' && !home.empty()) {
    JoinBuffer& joined = sink.joined;
    length = home.size() + number.size();
    if (length > joined.capacity) {
      // A failed realloc leaves the old block in place, so text and capacity still agree for the
      // next event.
      void* grown = std::realloc(joined.text, length);
      // Without room the number goes uncounted, as a key without memory would.
      if (grown == nullptr) return true;
      joined.text = static_cast<char*>(grown);
      joined.capacity = length;
    }
    std::memcpy(joined.text, home.data(), home.size());
    std::memcpy(joined.text + home.size(), number.data(), number.size());
    counted = joined.text;
  }
  std::uint32_t words[2] = {
      counts_as_domain(settings, e.object_id, e.object_marks) ? e.object_id : e.domain_id,
      e.user_id};
  const int len = static_cast<int>(length);
  sink.count_key(words, 2, counted, len, e.time);
  if (counts_as_domain(settings, e.peer_id, e.peer_marks)) {
    words[0] = e.peer_id;
    sink.count_key(words, 2, counted, len, e.time);
  }
  return true;
}

// The key table's queue ends with the lines of a stream.
void flush(void*) { flush_counts(); }

}  // namespace

void JoinBuffer::release() {
  std::free(text);
  text = nullptr;
  // Zero capacity with a null text lets the next join allocate afresh.
  capacity = 0;
}

bool counts_as_domain(const CountSettings& settings, std::uint32_t id, unsigned char mark) {
  if (id_kind(id) != 1) return false;
  return !settings.domains_selected || (mark & domain_mark) != 0;
}

EventConsumer summary_counter() { return {take_summary, flush, nullptr, nullptr}; }

// Only the address of `settings` is kept, so it must outlive the consumer.
EventConsumer domain_counter(CountSettings& settings) {
  return {take_domain, nullptr, nullptr, &settings};
}

EventConsumer number_counter(CountSettings& settings) {
  return {take_number, flush, nullptr, &settings};
}

}  // namespace audit::tables
