// src/tables/event_counts.h: the consumers of the count reports: events
// counted into the key table per domain, per key of five words, or per
// phone number. The program entry picks one for a run.
#pragma once

#include <cstddef>
#include <string>

#include "tables/parsed_event.h"

namespace audit::tables {

// Room to put the home prefix before a number, grown as needed.
struct JoinBuffer {
  char* text = nullptr;
  std::size_t capacity = 0;

  JoinBuffer() = default;
  JoinBuffer(const JoinBuffer&) = delete;
  JoinBuffer& operator=(const JoinBuffer&) = delete;
  ~JoinBuffer() { release(); }
  void release();
};

// What the counters need of the request, and the number counter's buffer.
struct CountSettings {
  bool domains_selected = false;  // an object or peer counts as a domain only when marked
  std::string home_prefix;        // put before a number that has no "+"
  JoinBuffer joined;
};

// Where the keys of an event are counted: the key table, or a day's own table.
struct KeySink {
  void (*count)(void* state, const std::uint32_t* words, int n, const char* text, int len,
                std::uint32_t time) = nullptr;
  void* state = nullptr;
};

// The keys "sum;" counts an event under, handed to `sink` (none for code 0).
void summary_keys(const ParsedEvent& e, const KeySink& sink);
// The keys "sms" counts an event under: its first parameter as a phone
// number, per {domain, user} and per {peer, user}; `object_marks` and
// `peer_marks` are the entries' marks.
void number_keys(const CountSettings& settings, const ParsedEvent& e, unsigned char object_marks,
                 unsigned char peer_marks, JoinBuffer& joined, const KeySink& sink);
// The ids whose entries "sum;sms" counts an event in: the domain (or the
// object that is a domain), then the peer that is one. Returns how many.
[[nodiscard]] int counted_domains(const CountSettings& settings, const ParsedEvent& e,
                                  unsigned char object_marks, unsigned char peer_marks,
                                  std::uint32_t (&ids)[2]);

// "sum;": {domain, object, peer, user, code}, code 0 not counted.
[[nodiscard]] EventConsumer summary_counter();
// "sum;sms": the count of the event's domain entry (or of the object that is
// a domain), then of the peer that is one.
[[nodiscard]] EventConsumer domain_counter(CountSettings& settings);
// "sms": the first parameter as a phone number, per {domain, user} (and per
// {peer, user} when the peer is a domain).
[[nodiscard]] EventConsumer number_counter(CountSettings& settings);

// An object or peer id that counts in place of the line's domain: a domain,
// and one of the selected ones (by its entry's `mark`) when domains are selected.
[[nodiscard]] bool counts_as_domain(const CountSettings& settings, std::uint32_t id,
                                    unsigned char mark);

}  // namespace audit::tables
