// src/tables/key_table.h: per-id entries with selection marks, and composite
// counters; filled by the command line and the reader, printed by the tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tables/name_table.h"

namespace audit::tables {

constexpr unsigned char domain_mark = 1;
constexpr unsigned char object_mark = 2;

extern HashTable key_table;

// The plain entry of `id`, made with mark byte 0 when missing; null only
// when memory runs out.
[[nodiscard]] NameEntry* key_entry(std::uint32_t id);

// Mark byte of a plain entry; 0 for null.
[[nodiscard]] inline unsigned char mark_of(const NameEntry* entry) {
  return entry != nullptr ? static_cast<unsigned char>(entry->data()[0]) : 0;
}
[[nodiscard]] inline bool has_object_mark(const NameEntry* entry) {
  return (mark_of(entry) & object_mark) != 0;
}

// Counts one occurrence of the key (n words, then `len` text bytes) and keeps
// the latest `time`; null (nothing counted) when a new entry cannot be had.
NameEntry* count_key(const std::uint32_t* words, int n, const char* text, int len,
                     std::uint32_t time);

// count_key later: the key is counted before the next count_key or
// flush_counts, in the order queued. Lets a reader hide the table's memory
// latency behind the parsing of the next lines.
void queue_count_key(const std::uint32_t* words, int n, const char* text, int len,
                     std::uint32_t time);
// Counts every queued key.
void flush_counts();

// The index hash of a counter key laid out as its entry holds it (the words,
// then the text); `n` words, `total` bytes.
[[nodiscard]] std::uint64_t counter_key_hash(const char* key, int total, int n);
// Asks the memory for the index slot of `hash`, ahead of a merge.
void prefetch_counter(std::uint64_t hash);
// count_key of a key counted elsewhere (a day read ahead), laid out as above
// with its counter_key_hash: `count` occurrences at once, the latest of them
// at `time`; the entry is made where count_key would make it. Null (nothing
// counted) when a new entry cannot be had.
NameEntry* merge_laid_out_count(const char* key, int n, int total, std::uint64_t hash,
                                std::int32_t count, std::uint32_t time);

// Key word `i` of a counter entry.
[[nodiscard]] std::uint32_t key_word(const NameEntry* entry, int i);

// Which halves of the selection test apply: domains or objects were selected.
struct Selection {
  bool domains = false;
  bool objects = false;
};

// The selection test: the domain half over `domain_role` (when domains are
// selected), the object half over `tested` (when objects are selected).
[[nodiscard]] bool passes_selection(const Selection& selection, const NameEntry* const* domain_role,
                                    int domain_count, const NameEntry* const* tested,
                                    int tested_count);

// A new entry at the head of its chain, as add_name makes one, taken from
// the table's blocks and entered in its lookup index; null when memory runs out.
NameEntry* add_key(std::uint32_t id, const char* text, int length);

// The selection test on the marks of the entries, ORed together.
[[nodiscard]] inline bool passes_selection_marks(const Selection& selection,
                                                 unsigned char domain_role_marks,
                                                 unsigned char tested_marks) {
  if (selection.domains && (domain_role_marks & domain_mark) == 0) return false;
  if (selection.objects && (tested_marks & object_mark) == 0) return false;
  return true;
}

// The marks of the plain entries as they stand, for threads that must not
// touch the table: the walk of a report never changes them (key_entry makes
// unmarked entries; only the command line marks).
class MarkSnapshot {
 public:
  MarkSnapshot() = default;
  MarkSnapshot(const MarkSnapshot&) = delete;
  MarkSnapshot& operator=(const MarkSnapshot&) = delete;
  ~MarkSnapshot() { delete[] ids_; delete[] marks_; }
  // false when memory ran out.
  [[nodiscard]] bool take();
  // The mark key_entry(id) would show now; 0 for an id without an entry.
  [[nodiscard]] unsigned char mark_of_id(std::uint32_t id) const;

 private:
  std::uint32_t* ids_ = nullptr;  // sorted
  unsigned char* marks_ = nullptr;
  std::size_t count_ = 0;
};

// Entries made since the table was last emptied.
[[nodiscard]] std::size_t key_entries();

// Ways into the middle of long chains, for walks split among threads. New
// entries go to a chain's head, so the part of a chain from the entry that
// made it k * chain_piece long to its end never changes: that entry is the
// chain's mark k.
constexpr std::uint32_t chain_piece = 2048;
struct ChainMark {
  const NameEntry* entry;
  std::uint32_t below;  // the chain's mark k - 1 (as top_mark gives it); 0 for mark 1
};
[[nodiscard]] std::uint32_t chain_length(std::size_t chain);
// The chain's highest mark, a number for chain_mark; 0 when it has none.
// Every chain has length / chain_piece marks unless memory ran out for one
// (chain_marks_complete false).
[[nodiscard]] std::uint32_t top_mark(std::size_t chain);
[[nodiscard]] const ChainMark& chain_mark(std::uint32_t number);
[[nodiscard]] bool chain_marks_complete();

// Frees every entry (tests only; a run never empties the table).
void clear_key_table();

}  // namespace audit::tables
