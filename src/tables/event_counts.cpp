/*
 * Turns parsed events into counts, either as keys handed to a KeySink or directly on an event's
 * name entries. The functions at the end pair a take callback with the flush it needs: summary and
 * number keys wait in the key table's queue until flushed, while domain counts land at once. Which
 * domain an event belongs to is decided by counts_as_domain throughout.
 */
#include "tables/event_counts.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tables/key_table.h"

namespace audit::tables {

namespace {

bool is_digit_or_plus(char c) { return (c >= '0' && c <= '9') || c == '+'; }

void into_key_table(void*, const std::uint32_t* words, int n, const char* text, int len,
                    std::uint32_t time) {
  queue_count_key(words, n, text, len, time);
}
constexpr KeySink key_table_sink{into_key_table, nullptr};

bool take_summary(void*, ParsedEvent& e) {
  summary_keys(e, key_table_sink);
  return true;
}

bool take_domain(void* state, ParsedEvent& e) {
  const auto& settings = *static_cast<const CountSettings*>(state);
  // The object's entry replaces the domain's, but a peer is counted in addition, so one event can
  // add two, even to the same entry.
  NameEntry* counted = counts_as_domain(settings, e.object_id, mark_of(e.object)) ? e.object : e.domain;
  if (counted != nullptr) ++counted->count;
  if (e.peer != nullptr && counts_as_domain(settings, e.peer_id, mark_of(e.peer))) ++e.peer->count;
  return true;
}

bool take_number(void* state, ParsedEvent& e) {
  auto& settings = *static_cast<CountSettings*>(state);
  number_keys(settings, e, mark_of(e.object), mark_of(e.peer), settings.joined, key_table_sink);
  return true;
}

void flush(void*) { flush_counts(); }

}  // namespace

void JoinBuffer::release() {
  // Resetting both fields lets the destructor run after an explicit release, and lets a later
  // realloc start from null.
  std::free(text);
  text = nullptr;
  capacity = 0;
}

bool counts_as_domain(const CountSettings& settings, std::uint32_t id, unsigned char mark) {
  if (id_kind(id) != 1) return false;
  return !settings.domains_selected || (mark & domain_mark) != 0;
}

void summary_keys(const ParsedEvent& e, const KeySink& sink) {
  if (e.code == 0) return;
  const std::uint32_t words[5] = {e.domain_id, e.object_id, e.peer_id, e.user_id,
                                  static_cast<std::uint32_t>(e.code)};
  // The key is the five words alone, 20 bytes; with length 0 the key table never reads the null
  // text.
  sink.count(sink.state, words, 5, nullptr, 0, e.time);
}

void number_keys(const CountSettings& settings, const ParsedEvent& e, unsigned char object_marks,
                 unsigned char peer_marks, JoinBuffer& joined, const KeySink& sink) {
  // The number is the first field of the text: up to a tab, the newline or
  // the text's end.
  std::string_view number(e.text, e.text_length);
  number = number.substr(0, number.find_first_of("\t\n"));
  if (const std::size_t nul = number.find('\0'); nul != std::string_view::npos)
    number = number.substr(0, nul);
  while (!number.empty() && !is_digit_or_plus(number.front())) number.remove_prefix(1);
  // A field without a digit or plus, such as "abc", is not counted.
  if (number.empty()) return;
  const std::string& home = settings.home_prefix;
  const char* counted = number.data();
  std::size_t length = number.size();
  // With home prefix "+49", the field "x0171" becomes "0171" and is counted as "+490171", 7 bytes;
  // the leading 0 stays.
  if (number.front() != '+' && !home.empty()) {
    length = home.size() + number.size();
    if (length > joined.capacity) {
      void* grown = std::realloc(joined.text, length);
      // Without room the number goes uncounted, as a key without memory would.
      if (grown == nullptr) return;
      joined.text = static_cast<char*>(grown);
      joined.capacity = length;
    }
    std::memcpy(joined.text, home.data(), home.size());
    std::memcpy(joined.text + home.size(), number.data(), number.size());
    // The buffer is overwritten by the next number, so a sink must copy the text before it
    // returns, as queue_count_key does.
    counted = joined.text;
  }
  std::uint32_t words[2] = {counts_as_domain(settings, e.object_id, object_marks) ? e.object_id
                                                                                 : e.domain_id,
                            e.user_id};
  const int len = static_cast<int>(length);
  sink.count(sink.state, words, 2, counted, len, e.time);
  if (counts_as_domain(settings, e.peer_id, peer_marks)) {
    words[0] = e.peer_id;
    sink.count(sink.state, words, 2, counted, len, e.time);
  }
}

int counted_domains(const CountSettings& settings, const ParsedEvent& e, unsigned char object_marks,
                    unsigned char peer_marks, std::uint32_t (&ids)[2]) {
  // Chooses as take_domain does, but by id; ids[1] is left untouched when 1 is returned.
  int n = 0;
  ids[n++] = counts_as_domain(settings, e.object_id, object_marks) ? e.object_id : e.domain_id;
  if (counts_as_domain(settings, e.peer_id, peer_marks)) ids[n++] = e.peer_id;
  return n;
}

EventConsumer summary_counter() { return {take_summary, flush, nullptr, nullptr}; }

// The consumer keeps a pointer to `settings`, which must outlive it.
EventConsumer domain_counter(CountSettings& settings) {
  return {take_domain, nullptr, nullptr, &settings};
}

EventConsumer number_counter(CountSettings& settings) {
  return {take_number, flush, nullptr, &settings};
}

}  // namespace audit::tables
