// src/events/catalogue.h: the per-language event text catalogue and the
// column labels it may rename; loaded at start, read by reader and writers.
#pragma once

#include <array>
#include <cstdint>

namespace audit::events {

constexpr int catalogue_slots = 2000;
constexpr int country_count = 262;
constexpr int text_field_size = 80;  // name and template, NUL included

struct EventText {
  std::int32_t enabled = 0;
  std::int32_t emphasis = 0;
  char name[text_field_size] = {};
  char template_[text_field_size] = {};
  std::int32_t param_count = 0;
  std::uint32_t template_flags = 0;
  std::uint32_t* sms_counts = nullptr;  // country_count counters, or none
};

// Template flag bits; "%1".."%9" set bit n - 1.
constexpr std::uint32_t flag_domain = 0x10000;    // %d
constexpr std::uint32_t flag_role = 0x20000;      // %r
constexpr std::uint32_t flag_time = 0x40000;      // %t
constexpr std::uint32_t flag_peer = 0x80000;      // %c
constexpr std::uint32_t flag_sections = 0x800000; // < or {
constexpr std::uint32_t flag_all_params = 0x1ff;  // %*

struct EventCatalogue {
  std::array<EventText*, catalogue_slots> slots{};
};
extern EventCatalogue event_catalogue;

// Enabled, all zero otherwise; slot 0 gets it when every code is enabled.
extern EventText default_entry;

// The entry of `code`, or null for an empty slot or a code outside 0..1999.
[[nodiscard]] EventText* catalogue_entry(int code);

// The reader's two questions of the catalogue: whether `code` has an entry
// that is enabled, and the count of `number`'s destination country into
// that entry's SMS counts (nothing when it has none).
[[nodiscard]] bool code_enabled(std::int32_t code);
// Whether every code the catalogue holds, up to the highest the run reads, is
// enabled.
[[nodiscard]] bool every_code_enabled();
void count_country(std::int32_t code, const char* number);
// `count` messages to the country with index `country`, counted elsewhere.
void add_countries(std::int32_t code, int country, std::uint32_t count);

enum class Label { count, domain, event, info, mobile, object, smscnt, time, user };
// The heading of `key`: the catalogue's override or the built-in default.
[[nodiscard]] const char* column_label(Label key);

// Opens the file that `pattern` names with `language` in its "%s" and adds
// its lines to the catalogue (raising run_settings.highest_code). 1 when it
// was opened and read to its end, 0 when it could not be opened.
int load_catalogue(const char* pattern, const char* language);

// Replaces an entry's template (cut to 79 bytes) and scans it anew.
void set_template(EventText& entry, const char* text);

// Sets param_count and template_flags from the entry's current template.
void scan_template(EventText& entry);

// Enables every existing entry from code 1 to highest_code and puts
// default_entry in slot 0; templates and sms_counts stay as they are.
void enable_all_codes();

// Empties the slots, restores default_entry and the default labels (tests
// only). Entries are not freed: a test may have put its own in a slot.
void clear_catalogue();

}  // namespace audit::events
