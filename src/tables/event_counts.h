// src/tables/event_counts.h: the consumers of the count reports: events
// counted per domain, per key of five words, or per phone number, into
// whichever sink the reader gives them (the run's key table, or a day's own
// table on a worker). The program entry picks one for a run.
#pragma once

#include <string>

#include "tables/parsed_event.h"

namespace audit::tables {

// What the counters need of the request; only read while a walk lasts, by
// the reader and the workers alike.
struct CountSettings {
  bool domains_selected = false;  // an object or peer counts as a domain only when marked
  std::string home_prefix;        // put before a number that has no "+"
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
// and one of the selected ones (by its `mark`) when domains are selected.
[[nodiscard]] bool counts_as_domain(const CountSettings& settings, std::uint32_t id,
                                    unsigned char mark);

}  // namespace audit::tables
