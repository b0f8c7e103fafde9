// src/tables/key_table.h: per-id entries with selection marks, and composite
// counters; filled by the command line and the reader, walked by the count
// tables' printers.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/large_blocks.h"
#include "tables/name_table.h"
#include "tables/open_index.h"

namespace audit::tables {

constexpr unsigned char domain_mark = 1;
constexpr unsigned char object_mark = 2;

// The chains fall into partitions that threads may fill apart (the merge of
// a day read ahead): partition p holds the runs of sixteen chains whose
// number, a run's first chain over sixteen, is p modulo partition_count.
// Counter keys crowd into few chains (their index is the XOR of ids from
// narrow ranges), so runs spread over the whole table give each partition a
// fair share; a run's heads and lengths fill whole cache lines, which no
// other partition's thread then writes.
constexpr std::size_t partition_count = 64;
constexpr std::uint32_t partition_run = 16;
[[nodiscard]] constexpr std::size_t partition_of_chain(std::uint32_t chain) {
  return (chain / partition_run) & (partition_count - 1);
}
[[nodiscard]] constexpr std::size_t partition_of_id(std::uint32_t id) {
  return partition_of_chain(id & chain_mask);
}
// The partition of the counter entry of the key of `n` words.
[[nodiscard]] inline std::size_t partition_of_key(const std::uint32_t* words, int n) {
  std::uint32_t k = 0;
  for (int i = 0; i < n; ++i) k ^= words[i];
  return partition_of_id(k);
}

// The key table's walks for the printers: its order (chain 0 to 16383, each
// newest first), whole or cut into pieces that threads walk apart.
class KeyWalk;

// The key table: its chains (which fix the order the tables print their
// rows in), the two indexes beside them, the counting queue and the chain
// marks, in one owner. Its reads count the queued keys first. Main thread
// only, but for the const lookups of a KeyWalk and for the partitions' merge:
// between begin_partitions and end_partitions, entry, add and
// merge_laid_out may run on any thread, one thread a partition at a time,
// for ids and keys of that partition only, and nothing else touches the table.
class KeyTable {
 public:
  KeyTable() {
    for (Partition& p : parts_) p.arena.cut_from(pieces_);
  }
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  // key_entry, add_key, count_key, queue_count_key, flush_counts,
  // merge_laid_out_count and prefetch_counter below.
  [[nodiscard]] NameEntry* entry(std::uint32_t id);
  NameEntry* add(std::uint32_t id, const char* text, int length);
  NameEntry* count(const std::uint32_t* words, int n, const char* text, int len, std::uint32_t time);
  void queue_count(const std::uint32_t* words, int n, const char* text, int len, std::uint32_t time);
  void flush();
  NameEntry* merge_laid_out(const char* key, int n, int total, std::uint64_t hash,
                            std::int32_t count, std::uint32_t time);
  void prefetch_counter(std::size_t partition, std::uint64_t hash) const;

  // The partitions' merge begins (the queue counted first; main thread,
  // before the threads are handed the table) and ends (main thread, after
  // every thread is done with it).
  void begin_partitions();
  void end_partitions();

  // The newest entry of `id`, none made; null when there is none.
  [[nodiscard]] const NameEntry* find(std::uint32_t id);
  // The head of chain `chain` (then each entry's next).
  [[nodiscard]] const NameEntry* chain(std::size_t chain);
  // Entries made since the table was last emptied.
  [[nodiscard]] std::size_t entries();
  // The whole walk, as one piece; valid until the table changes.
  [[nodiscard]] KeyWalk walk();
  // The walk cut into pieces of about chain_piece entries, in its order:
  // short chains together, long ones at their marks. false (the walk left
  // whole) when memory ran out for it or for a mark.
  [[nodiscard]] bool cut(KeyWalk& walk);

  // Frees every entry (tests only; a run never empties the table).
  void clear();

  // Tests only: puts into the indexes that succeed before the next one
  // fails as a growth that cannot be had does, after which the chains
  // answer (those of the partition whose put failed, and of every other
  // at its next put); negative: no limit. Read when an entry is indexed.
  long index_puts_left = -1;

  // The chains as the mark snapshot and the tests read them: chains[c] is
  // chain(c), and a loop over them sees every head in order.
  class Heads {
   public:
    explicit Heads(KeyTable& table) : table_(table) {}
    const NameEntry* operator[](std::size_t chain) const { return table_.chain(chain); }
    [[nodiscard]] const NameEntry* const* begin() const {
      table_.flush();
      return table_.chains_.chains.data();
    }
    [[nodiscard]] const NameEntry* const* end() const { return begin() + chain_count; }

   private:
    KeyTable& table_;
  };
  const Heads chains{*this};

 private:
  friend class KeyWalk;

  struct Slot {
    std::uint64_t hash = 0;
    NameEntry* entry = nullptr;
    [[nodiscard]] bool empty() const { return entry == nullptr; }
    [[nodiscard]] std::size_t home() const { return static_cast<std::size_t>(hash); }
  };
  // Three quarters full: slots share cache lines, so a probe of a few costs
  // about one miss, while a count of millions of keys would otherwise fault
  // in twice the memory.
  using EntryIndex = OpenIndex<Slot>;
  // A key waiting to be counted: its words and text as its entry holds them.
  struct PendingKey {
    std::uint64_t hash;
    std::uint32_t id;
    std::uint32_t time;
    int key_bytes;
    int total;
    char key[120];
  };
  struct ChainMark {
    const NameEntry* entry;
    std::uint32_t below;  // the chain's mark k - 1 (a number into its partition's marks); 0 for mark 1
  };
  static constexpr int pending_depth = 4;
  // What one partition's chains own: their entries, the indexes over them
  // and the marks into them. A thread filling a partition touches only its
  // own and its chains' heads, lengths and top marks.
  struct alignas(64) Partition {
    // Entries last as long as the run and a count over a year makes
    // millions of them: they are cut from blocks instead of allocated one
    // by one, the partitions' from pieces of the same blocks.
    base::BlockArena arena{16 * 1024, 16};
    EntryIndex by_id{64, 3};   // every entry of an id not of the counters' kind, by its id
    EntryIndex by_key{64, 3};  // counter entries, by their words and text
    // Cleared for good when an index cannot grow: the chains then answer.
    bool by_id_ok = true;
    bool by_key_ok = true;
    std::size_t entries_made = 0;
    ChainMark* marks = nullptr;  // malloc'd
    std::size_t mark_count = 0;
    std::size_t mark_capacity = 0;
    bool marks_complete = true;
  };

  [[nodiscard]] Partition& partition(std::uint32_t id) { return parts_[partition_of_id(id)]; }
  [[nodiscard]] const Partition& partition(std::uint32_t id) const { return parts_[partition_of_id(id)]; }
  [[nodiscard]] const NameEntry* lookup(std::uint32_t id) const;
  NameEntry* count_laid_out(const char* key, int key_bytes, int total, std::uint32_t k,
                            std::uint64_t hash, std::uint32_t time);
  void count_oldest_pending();
  void keep_mark(Partition& p, std::uint32_t chain, const NameEntry* entry);
  [[nodiscard]] bool index_put_allowed();

  alignas(64) HashTable chains_;
  // A piece is what a partition's entries leave unused at most.
  base::BlockPieces pieces_{128 * 1024};
  Partition parts_[partition_count];
  alignas(64) std::array<std::uint32_t, chain_count> chain_lengths_{};
  alignas(64) std::array<std::uint32_t, chain_count> top_marks_{};  // mark numbers: index + 1
  // index_puts_left while the partitions are filled on several threads.
  bool partitioned_ = false;
  std::atomic<long> shared_puts_left_{-1};
  // Keys waiting to be counted, oldest at pending_first_.
  PendingKey pending_[pending_depth];
  int pending_first_ = 0;
  int pending_count_ = 0;
};

extern KeyTable key_table;

class KeyWalk {
 public:
  // Pieces of the walk; 1 until cut.
  [[nodiscard]] std::size_t pieces() const { return count_ > 0 ? count_ : 1; }
  // `visit` (const NameEntry&) for every entry of piece `piece`, in order.
  // Reads only: any thread, while the table stays as it was.
  template <typename Visit>
  void visit(std::size_t piece, Visit visit) const;
  // key_table.find without counting the queue (it was counted when the
  // walk was made): for the cells of rows rendered on any thread.
  [[nodiscard]] const NameEntry* find(std::uint32_t id) const { return table_->lookup(id); }

 private:
  friend class KeyTable;
  // Chains first to last, from `start` in the first (its head when null) to
  // `stop` in the last (its end when null).
  struct Piece {
    std::uint32_t first;
    std::uint32_t last;
    const NameEntry* start;
    const NameEntry* stop;
  };
  explicit KeyWalk(const KeyTable& table) : table_(&table) {}

  const KeyTable* table_;
  std::unique_ptr<Piece[]> pieces_;
  std::size_t count_ = 0;
};

template <typename Visit>
void KeyWalk::visit(std::size_t piece, Visit visit) const {
  const Piece whole{0, chain_count - 1, nullptr, nullptr};
  const Piece& p = count_ > 0 ? pieces_[piece] : whole;
  const auto& heads = table_->chains_.chains;
  for (std::uint32_t c = p.first; c <= p.last; ++c) {
    const NameEntry* stop = c == p.last ? p.stop : nullptr;
    for (const NameEntry* e = c == p.first && p.start != nullptr ? p.start : heads[c]; e != stop;
         e = e->next)
      visit(*e);
  }
}

// The plain entry of `id`, made with mark byte 0 when missing; null only
// when memory runs out.
[[nodiscard]] inline NameEntry* key_entry(std::uint32_t id) { return key_table.entry(id); }

// Mark byte of a plain entry; 0 for null.
[[nodiscard]] inline unsigned char mark_of(const NameEntry* entry) {
  return entry != nullptr ? static_cast<unsigned char>(entry->data()[0]) : 0;
}
[[nodiscard]] inline bool has_object_mark(const NameEntry* entry) {
  return (mark_of(entry) & object_mark) != 0;
}

// Counts one occurrence of the key (n words, then `len` text bytes) and keeps
// the latest `time`; null (nothing counted) when a new entry cannot be had.
inline NameEntry* count_key(const std::uint32_t* words, int n, const char* text, int len,
                            std::uint32_t time) {
  return key_table.count(words, n, text, len, time);
}

// count_key later: the key is counted before the next count_key, merge,
// read of the table (KeyTable's find, chain, entries, walk, cut) or
// flush_counts, in the order queued. key_entry and add_key do not wait for
// it: a plain entry made meanwhile goes ahead of the queued keys in its
// chain, whether the indexes hold or not, and the counters' own order is
// the order queued. Lets a reader hide the table's memory latency behind
// the parsing of the next lines.
inline void queue_count_key(const std::uint32_t* words, int n, const char* text, int len,
                            std::uint32_t time) {
  key_table.queue_count(words, n, text, len, time);
}
// Counts every queued key.
inline void flush_counts() { key_table.flush(); }

// The index hash of a counter key laid out as its entry holds it (the words,
// then the text); `n` words, `total` bytes.
[[nodiscard]] std::uint64_t counter_key_hash(const char* key, int total, int n);
// Asks the memory for the index slot of `hash` in `partition`, ahead of a merge.
inline void prefetch_counter(std::size_t partition, std::uint64_t hash) {
  key_table.prefetch_counter(partition, hash);
}
// count_key of a key counted elsewhere (a day read ahead), laid out as above
// with its counter_key_hash: `count` occurrences at once, the latest of them
// at `time`; the entry is made where count_key would make it. Null (nothing
// counted) when a new entry cannot be had.
inline NameEntry* merge_laid_out_count(const char* key, int n, int total, std::uint64_t hash,
                                       std::int32_t count, std::uint32_t time) {
  return key_table.merge_laid_out(key, n, total, hash, count, time);
}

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
inline NameEntry* add_key(std::uint32_t id, const char* text, int length) {
  return key_table.add(id, text, length);
}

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
[[nodiscard]] inline std::size_t key_entries() { return key_table.entries(); }

// Ways into the middle of long chains, for walks cut among threads. New
// entries go to a chain's head, so the part of a chain from the entry that
// made it k * chain_piece long to its end never changes: that entry is the
// chain's mark k.
constexpr std::uint32_t chain_piece = 2048;

// Frees every entry (tests only; a run never empties the table).
inline void clear_key_table() { key_table.clear(); }

}  // namespace audit::tables
