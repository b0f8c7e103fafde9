// src/tables/event_counts.h: the consumers of the count reports: events
// counted into the key table per domain, per key of five words, or per
// phone number. The program entry picks one for a run.
#pragma once

#include <cstddef>
#include <string>

#include "tables/parsed_event.h"

namespace audit::tables {

// What the counters need of the request, and the number counter's room to
// put the home prefix before a number.
struct CountSettings {
  bool domains_selected = false;  // an object or peer counts as a domain only when marked
  std::string home_prefix;        // put before a number that has no "+"
  char* joined = nullptr;
  std::size_t joined_capacity = 0;

  CountSettings() = default;
  CountSettings(const CountSettings&) = delete;
  CountSettings& operator=(const CountSettings&) = delete;
  ~CountSettings() { release(); }
  void release();
};

// "sum;": {domain, object, peer, user, code}, code 0 not counted.
[[nodiscard]] EventConsumer summary_counter();
// "sum;sms": the count of the event's domain entry (or of the object that is
// a domain), then of the peer that is one.
[[nodiscard]] EventConsumer domain_counter(CountSettings& settings);
// "sms": the first parameter as a phone number, per {domain, user} (and per
// {peer, user} when the peer is a domain).
[[nodiscard]] EventConsumer number_counter(CountSettings& settings);

// An object or peer id that counts in place of the line's domain: a domain,
// and one of the selected ones when domains are selected.
[[nodiscard]] bool counts_as_domain(const CountSettings& settings, std::uint32_t id,
                                    const NameEntry* entry);

}  // namespace audit::tables
