#include "tables/key_table.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/large_blocks.h"
#include "tables/open_index.h"

namespace audit::tables {

HashTable key_table;

namespace {

// Key-table entries last as long as the run (only tests empty the table) and
// a count over a year can make millions of them: they are cut from blocks
// instead of being allocated one by one.
base::BlockArena key_arena(1024 * 1024, 16);

// The chains fix the order in which the tables print their rows, but their
// index (the low 14 bits of an id, for counters the XOR of the key words) is
// a poor spread for real logs: user, domain and device ids sit in narrow
// ranges, so a few chains end up holding every counter. Lookups therefore go
// through two open-addressing indexes beside the chains; an index answers
// exactly what the chain walk would, the newest entry first.
struct Slot {
  std::uint64_t hash = 0;
  NameEntry* entry = nullptr;
  bool empty() const { return entry == nullptr; }
  std::size_t home() const { return static_cast<std::size_t>(hash); }
};

class EntryIndex {
 public:
  template <typename Matches>
  NameEntry* find(std::uint64_t hash, Matches matches) const {
    const Slot* slot = slots_.find(hash, [&](const Slot& s) {
      return s.hash == hash && matches(s.entry);
    });
    return slot != nullptr ? slot->entry : nullptr;
  }

  // Makes `entry` the answer for its key, replacing an older entry that
  // `matches` finds. False when the index cannot grow.
  template <typename Matches>
  bool put(std::uint64_t hash, NameEntry* entry, Matches matches) {
    Slot* slot =
        slots_.place(hash, [&](const Slot& s) { return s.hash == hash && matches(s.entry); }).first;
    if (slot == nullptr) return false;
    *slot = {hash, entry};
    return true;
  }

  void clear() { slots_.release(); }

  void prefetch_slot(std::uint64_t hash) const { slots_.prefetch(hash); }
  // The entry in the key's first slot (the one it usually sits in).
  void prefetch_entry(std::uint64_t hash) const {
    if (const Slot* slot = slots_.first_slot(hash); slot != nullptr && !slot->empty())
      __builtin_prefetch(slot->entry);
  }

 private:
  // Three quarters full: slots share cache lines, so a probe of a few costs
  // about one miss, while a count of millions of keys would otherwise fault
  // in twice the memory.
  OpenIndex<Slot> slots_{4096, 3};
};

EntryIndex by_id;   // every entry of the key table, by its id
EntryIndex by_key;  // counter entries, by their words and text
// Cleared for good when an index cannot grow: lookups then walk the chains,
// slower but with the same answers.
bool by_id_ok = true;
bool by_key_ok = true;
std::size_t entries_made = 0;
std::array<std::uint32_t, chain_count> chain_lengths{};
ChainMark* marks = nullptr;
std::size_t mark_count = 0;
std::array<std::uint32_t, chain_count> top_marks{};  // mark numbers: index + 1
std::size_t mark_capacity = 0;
bool marks_complete = true;

void keep_mark(std::uint32_t chain, const NameEntry* entry) {
  if (!marks_complete) return;
  if (mark_count == mark_capacity) {
    const std::size_t wanted = mark_capacity != 0 ? mark_capacity * 2 : 256;
    void* grown = std::realloc(marks, wanted * sizeof(ChainMark));
    if (grown == nullptr) {
      marks_complete = false;
      return;
    }
    marks = static_cast<ChainMark*>(grown);
    mark_capacity = wanted;
  }
  marks[mark_count++] = {entry, top_marks[chain]};
  top_marks[chain] = static_cast<std::uint32_t>(mark_count);
}

std::uint64_t mix(std::uint64_t h) { return mix_bits(h); }

std::uint64_t hash_id(std::uint32_t id) { return mix(id); }

std::uint64_t hash_key(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ length;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    h = mix(h ^ word);
  }
  std::uint64_t tail = 0;
  for (std::size_t shift = 0; i < length; ++i, shift += 8) tail |= std::uint64_t{p[i]} << shift;
  return mix(h ^ tail);
}

// The words and text of a counter key in one buffer, as they sit in the
// entry's data; keys are short, longer ones get a buffer of their own.
constexpr std::size_t key_buffer_size = 4096;

}  // namespace

NameEntry* add_key(std::uint32_t id, const char* text, int length) {
  NameEntry* entry = link_entry(key_table, key_arena.allocate(entry_size(length)), id, text, length);
  if (entry == nullptr) return nullptr;
  ++entries_made;
  const std::uint32_t chain = id & chain_mask;
  if (++chain_lengths[chain] % chain_piece == 0) keep_mark(chain, entry);
  if (by_id_ok && !by_id.put(hash_id(id), entry, [id](const NameEntry* e) { return e->id == id; }))
    by_id_ok = false;
  return entry;
}

NameEntry* key_entry(std::uint32_t id) {
  const auto same_id = [id](const NameEntry* e) { return e->id == id; };
  if (by_id_ok) {
    if (NameEntry* found = by_id.find(hash_id(id), same_id)) return found;
  } else {
    for (NameEntry* e = key_table.chains[id & chain_mask]; e != nullptr; e = e->next) {
      if (same_id(e)) return e;
    }
  }
  return add_key(id, "", 1);
}

std::uint32_t key_word(const NameEntry* entry, int i) {
  std::uint32_t word;
  std::memcpy(&word, entry->data() + 4 * i, sizeof word);
  return word;
}

namespace {

// The counter entry's id: the XOR of the key words, tagged as a counter.
std::uint32_t counter_id(const std::uint32_t* words, int n) {
  std::uint32_t k = 0;
  for (int i = 0; i < n; ++i) k ^= words[i];
  return k | 0xFC000000u;
}

std::uint64_t counter_hash(const char* key, int total, int n) {
  return hash_key(key, static_cast<std::size_t>(total)) ^ static_cast<std::uint64_t>(n);
}

// Counts the key laid out as in an entry (`key_bytes` of words, then text);
// `hash` is counter_hash of it when the index is used.
NameEntry* count_laid_out(const char* key, int key_bytes, int total, std::uint32_t k,
                          std::uint64_t hash, bool use_index, std::uint32_t time) {
  const auto matches = [&](const NameEntry* e) {
    return e->id == k && e->total_length == total && e->key_length == key_bytes &&
           std::memcmp(e->data(), key, static_cast<std::size_t>(total)) == 0;
  };
  NameEntry* found = nullptr;
  if (use_index) {
    found = by_key.find(hash, matches);
  } else {
    for (NameEntry* e = key_table.chains[k & chain_mask]; e != nullptr; e = e->next) {
      if (matches(e)) {
        found = e;
        break;
      }
    }
  }
  if (found == nullptr) {
    found = add_key(k, nullptr, total);
    if (found == nullptr) return nullptr;
    std::memcpy(found->data(), key, static_cast<std::size_t>(total));
    found->key_length = static_cast<std::int16_t>(key_bytes);
    found->text_length = static_cast<std::int16_t>(total - key_bytes);
    found->total_length = static_cast<std::int16_t>(total);
    if (use_index && !by_key.put(hash, found, matches)) by_key_ok = false;
  }
  ++found->count;
  if (found->stamp < time) found->stamp = time;
  return found;
}

// Keys waiting to be counted, oldest first. Counting a key costs two cache
// misses on a large table (its index slot, then its entry); a key's slot is
// fetched when it is queued and its entry one key later, so that both have
// arrived when it is counted, DEPTH keys after it came.
struct PendingKey {
  std::uint64_t hash;
  std::uint32_t id;
  std::uint32_t time;
  int key_bytes;
  int total;
  char key[120];
};

constexpr int pending_depth = 4;
PendingKey pending[pending_depth];
int pending_first = 0;
int pending_count = 0;

void count_oldest_pending() {
  const PendingKey& p = pending[pending_first];
  (void)count_laid_out(p.key, p.key_bytes, p.total, p.id, p.hash, by_key_ok, p.time);
  pending_first = (pending_first + 1) % pending_depth;
  --pending_count;
}

}  // namespace

NameEntry* count_key(const std::uint32_t* words, int n, const char* text, int len,
                     std::uint32_t time) {
  flush_counts();  // keys queued earlier are counted first
  const int key_bytes = 4 * n;
  const int total = key_bytes + len;
  char local[key_buffer_size];
  std::unique_ptr<char[]> heap;
  char* key = local;
  if (static_cast<std::size_t>(total) > key_buffer_size) {
    heap.reset(new (std::nothrow) char[static_cast<std::size_t>(total)]);
    if (heap == nullptr) return nullptr;
    key = heap.get();
  }
  std::memcpy(key, words, static_cast<std::size_t>(key_bytes));
  if (len > 0) std::memcpy(key + key_bytes, text, static_cast<std::size_t>(len));
  const std::uint64_t hash = by_key_ok ? counter_hash(key, total, n) : 0;
  return count_laid_out(key, key_bytes, total, counter_id(words, n), hash, by_key_ok, time);
}

void queue_count_key(const std::uint32_t* words, int n, const char* text, int len,
                     std::uint32_t time) {
  const int key_bytes = 4 * n;
  const int total = key_bytes + len;
  if (!by_key_ok || total > static_cast<int>(sizeof pending[0].key)) {
    (void)count_key(words, n, text, len, time);
    return;
  }
  if (pending_count == pending_depth) count_oldest_pending();
  if (pending_count > 0) {
    // The key queued last has its slot by now: fetch its entry.
    const PendingKey& last = pending[(pending_first + pending_count - 1) % pending_depth];
    by_key.prefetch_entry(last.hash);
  }
  PendingKey& p = pending[(pending_first + pending_count) % pending_depth];
  std::memcpy(p.key, words, static_cast<std::size_t>(key_bytes));
  if (len > 0) std::memcpy(p.key + key_bytes, text, static_cast<std::size_t>(len));
  p.id = counter_id(words, n);
  p.time = time;
  p.key_bytes = key_bytes;
  p.total = total;
  p.hash = counter_hash(p.key, total, n);
  by_key.prefetch_slot(p.hash);
  ++pending_count;
}

void flush_counts() {
  while (pending_count > 0) count_oldest_pending();
}

std::uint64_t counter_key_hash(const char* key, int total, int n) { return counter_hash(key, total, n); }

void prefetch_counter(std::uint64_t hash) {
  if (by_key_ok) by_key.prefetch_slot(hash);
}

NameEntry* merge_laid_out_count(const char* key, int n, int total, std::uint64_t hash,
                                std::int32_t count, std::uint32_t time) {
  flush_counts();  // keys queued earlier are counted first
  std::uint32_t words[8] = {};
  if (n < 0 || n > 8) return nullptr;
  std::memcpy(words, key, 4 * static_cast<std::size_t>(n));  // the key may lie unaligned
  NameEntry* entry =
      count_laid_out(key, 4 * n, total, counter_id(words, n), by_key_ok ? hash : 0, by_key_ok, time);
  // count_laid_out counted one; the rest are added at once.
  if (entry != nullptr) entry->count += count - 1;
  return entry;
}

bool MarkSnapshot::take() {
  std::size_t marked = 0;
  for (const NameEntry* head : key_table.chains) {
    for (const NameEntry* e = head; e != nullptr; e = e->next)
      if (e->key_length == 0) ++marked;
  }
  auto* ids = new (std::nothrow) std::uint32_t[marked + 1];
  auto* mark_bytes = new (std::nothrow) unsigned char[marked + 1];
  if (ids == nullptr || mark_bytes == nullptr) {
    delete[] ids;
    delete[] mark_bytes;
    return false;
  }
  std::size_t n = 0;
  for (const NameEntry* head : key_table.chains) {
    const std::size_t chain_start = n;
    for (const NameEntry* e = head; e != nullptr; e = e->next) {
      if (e->key_length != 0) continue;
      // The first entry of an id in its chain is the newest: key_entry's answer.
      bool seen = false;
      for (std::size_t i = chain_start; i < n && !seen; ++i) seen = ids[i] == e->id;
      if (!seen) {
        ids[n] = e->id;
        mark_bytes[n] = mark_of(e);
        ++n;
      }
    }
  }
  // Sorted by id for the lookups (insertion sort: the table holds the
  // command line's few marks and little else when a walk begins).
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint32_t id = ids[i];
    const unsigned char mark = mark_bytes[i];
    std::size_t j = i;
    for (; j > 0 && ids[j - 1] > id; --j) {
      ids[j] = ids[j - 1];
      mark_bytes[j] = mark_bytes[j - 1];
    }
    ids[j] = id;
    mark_bytes[j] = mark;
  }
  delete[] ids_;
  delete[] marks_;
  ids_ = ids;
  marks_ = mark_bytes;
  count_ = n;
  return true;
}

unsigned char MarkSnapshot::mark_of_id(std::uint32_t id) const {
  std::size_t low = 0, high = count_;
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    if (ids_[mid] < id) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < count_ && ids_[low] == id ? marks_[low] : 0;
}

bool passes_selection(const Selection& selection, const NameEntry* const* domain_role,
                      int domain_count, const NameEntry* const* tested, int tested_count) {
  if (!selection.domains && !selection.objects) return true;
  unsigned char role = 0;
  for (int i = 0; i < domain_count; ++i) role |= mark_of(domain_role[i]);
  unsigned char all = 0;
  for (int i = 0; i < tested_count; ++i) all |= mark_of(tested[i]);
  return passes_selection_marks(selection, role, all);
}

void clear_key_table() {
  pending_count = pending_first = 0;
  key_table.chains.fill(nullptr);
  key_arena.release();
  by_id.clear();
  by_key.clear();
  by_id_ok = by_key_ok = true;
  entries_made = 0;
  chain_lengths.fill(0);
  std::free(marks);
  marks = nullptr;
  mark_count = mark_capacity = 0;
  top_marks.fill(0);
  marks_complete = true;
}

std::size_t key_entries() { return entries_made; }

std::uint32_t chain_length(std::size_t chain) { return chain_lengths[chain]; }

std::uint32_t top_mark(std::size_t chain) { return top_marks[chain]; }

const ChainMark& chain_mark(std::uint32_t number) { return marks[number - 1]; }

bool chain_marks_complete() { return marks_complete; }

}  // namespace audit::tables
