// The catalogue file, audit-texts.txt, is a text of lines:
//
//   line     := comment | blank | entry | label
//   comment  := "#" anything
//   entry    := code ";" name [";" template [";" emphasis [";" ignored...]]]
//   label    := key ";" heading [";" ignored...]
//   code     := digit+ anything   (only the leading digits count)
//   key      := count | domain | event | info | mobile | object | smscnt | time | user
//
// A template cannot hold ";". Trailing CR, LF, tabs and blanks of a line are
// not part of its last field. Lines that fit none of these are passed over.
#include "events/catalogue.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/run_settings.h"
#include "log/field_scan.h"
#include "sms/prefix_table.h"

namespace audit::events {

EventCatalogue event_catalogue;
EventText default_entry{.enabled = 1};

namespace {

constexpr int line_buffer_size = 4000;
constexpr int highest_storable_code = catalogue_slots - 1;
constexpr int hidden_codes_first = 70;  // named by the file, never stored
constexpr int hidden_codes_last = 89;

// The highest code a run reads that has a slot.
int highest_slotted_code() {
  const int last = base::run_settings.highest_code;
  return last > highest_storable_code ? highest_storable_code : last;
}

struct LabelSlot {
  const char* key;
  const char* default_text;
  const char* text;
  bool owned;  // text is a copy made by the loader
};

// Indexed by Label.
LabelSlot labels[] = {
    {"count", "Count", "Count", false},         {"domain", "Domain", "Domain", false},
    {"event", "Event", "Event", false},         {"info", "Information", "Information", false},
    {"mobile", "Mobile", "Mobile", false},      {"object", "Object", "Object", false},
    {"smscnt", "SMS'es", "SMS'es", false},      {"time", "Time", "Time", false},
    {"user", "User", "User", false},
};

// Copies at most size - 1 bytes of `text`, terminates, returns the length kept.
std::size_t copy_cut(char* target, std::size_t size, std::string_view text) {
  const std::size_t kept = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(target, text.data(), kept);
  target[kept] = '\0';
  return kept;
}

bool is_trailing_blank(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }

// Decimal value of the leading digits; anything past the last slot reads as
// catalogue_slots, so long digit runs cannot overflow.
int leading_code(std::string_view key) {
  int code = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') break;
    code = code * 10 + (c - '0');
    if (code > highest_storable_code) return catalogue_slots;
  }
  return code;
}

// atoi's reading of a field, clamped to 32 bits instead of wrapping.
std::int32_t decimal_value(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(v);
}

void set_label(std::string_view key, std::string_view text) {
  for (LabelSlot& slot : labels) {
    if (key != slot.key) continue;
    char* copy = new (std::nothrow) char[text.size() + 1];
    if (copy == nullptr) return;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    // The text replaced stays where it is: a caller may still hold it.
    slot.text = copy;
    slot.owned = true;
    return;
  }
}

void store_entry(int code, std::string_view name, char*& cursor) {
  auto* entry = new (std::nothrow) EventText;
  if (entry == nullptr) return;
  copy_cut(entry->name, sizeof entry->name, name);
  std::string_view field;
  if (log::next_field(field, cursor) > 0) {
    copy_cut(entry->template_, sizeof entry->template_, field);
  }
  // An empty or missing template still lets the emphasis field follow.
  if (log::next_field(field, cursor) > 0) entry->emphasis = decimal_value(field.data());
  scan_template(*entry);
  event_catalogue.slots[static_cast<std::size_t>(code)] = entry;
}

void handle_line(char* line) {
  const char first = line[0];
  if (first == '\0' || first == '\n' || first == '\r' || first == '#') return;
  std::size_t length = std::strlen(line);
  while (length > 0 && is_trailing_blank(line[length - 1])) line[--length] = '\0';
  if (length == 0) return;

  log::FieldSeparator = ';';
  char* cursor = line;
  std::string_view key;
  std::string_view name;
  if (log::next_field(key, cursor) <= 0) return;
  if (log::next_field(name, cursor) <= 0) return;

  if (key[0] >= '0' && key[0] <= '9') {
    const int code = leading_code(key);
    if (code > highest_storable_code) return;
    if (code > base::run_settings.highest_code) base::run_settings.highest_code = code;
    if (code >= hidden_codes_first && code <= hidden_codes_last) return;
    store_entry(code, name, cursor);
    return;
  }
  set_label(key, name);
}

}  // namespace

EventText* catalogue_entry(int code) {
  return code >= 0 && code < catalogue_slots ? event_catalogue.slots[code] : nullptr;
}

bool code_enabled(std::int32_t code) {
  const EventText* entry = catalogue_entry(code);
  return entry != nullptr && entry->enabled != 0;
}

bool every_code_enabled() {
  const int last = highest_slotted_code();
  for (int code = 0; code <= last; ++code) {
    const EventText* entry = event_catalogue.slots[static_cast<std::size_t>(code)];
    if (entry != nullptr && entry->enabled == 0) return false;
  }
  return true;
}

void add_countries(std::int32_t code, int country, std::uint32_t count) {
  EventText* entry = catalogue_entry(code);
  if (entry == nullptr || entry->sms_counts == nullptr || country < 0 || country >= country_count)
    return;
  entry->sms_counts[country] += count;
}

void count_country(std::int32_t code, const char* number) {
  const EventText* entry = catalogue_entry(code);
  // Only an entry with counts classifies the number.
  if (entry == nullptr || entry->sms_counts == nullptr) return;
  add_countries(code, static_cast<int>(sms::country_of(number)), 1);
}

const char* column_label(Label key) { return labels[static_cast<int>(key)].text; }

int load_catalogue(const char* pattern, const char* language) {
  char path[line_buffer_size];
  std::snprintf(path, sizeof path, pattern, language);
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  // fgets keeps at most 3999 bytes; the rest of a longer line comes back on
  // the next call and is handled as a line of its own.
  char line[line_buffer_size];
  while (std::fgets(line, sizeof line, file) != nullptr) handle_line(line);
  std::fclose(file);
  return 1;
}

void set_template(EventText& entry, const char* text) {
  copy_cut(entry.template_, sizeof entry.template_, text);
  scan_template(entry);
}

void scan_template(EventText& entry) {
  std::int32_t count = 0;
  std::uint32_t flags = 0;
  const char* t = entry.template_;
  for (std::size_t i = 0; t[i] != '\0'; ++i) {
    const char c = t[i];
    if (c == '<' || c == '{') {
      flags |= flag_sections;
      continue;
    }
    if (c != '%') continue;
    const char n = t[i + 1];
    if (n == '\0') break;
    ++i;  // the letter after "%" is never a bracket or a "%" of its own
    if (n >= '1' && n <= '9') {
      flags |= 1u << (n - '1');
      if (count < n - '0') count = n - '0';
    } else if (n == '*') {
      flags |= flag_all_params;
      count = 9;
    } else {
      std::uint32_t bit = 0;
      switch (n) {
        case 'c': bit = flag_peer; break;
        case 'd': bit = flag_domain; break;
        case 'r': bit = flag_role; break;
        case 't': bit = flag_time; break;
        default: continue;
      }
      flags |= bit;
      if (count == 0) count = 1;
    }
  }
  entry.param_count = count;
  entry.template_flags = flags;
}

void enable_all_codes() {
  const int last = highest_slotted_code();
  for (int code = 1; code <= last; ++code) {
    EventText* entry = event_catalogue.slots[static_cast<std::size_t>(code)];
    if (entry != nullptr) entry->enabled = 1;
  }
  event_catalogue.slots[0] = &default_entry;
}

void clear_catalogue() {
  event_catalogue = EventCatalogue{};
  default_entry = EventText{.enabled = 1};
  for (LabelSlot& slot : labels) {
    if (slot.owned) delete[] slot.text;
    slot.text = slot.default_text;
    slot.owned = false;
  }
}

}  // namespace audit::events
