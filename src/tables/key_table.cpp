#include "tables/key_table.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/cores.h"

namespace audit::tables {

KeyTable key_table;

// The chains fix the order in which the tables print their rows, but their
// index (the low 14 bits of an id, for counters the XOR of the key words) is
// a poor spread for real logs: user, domain and device ids sit in narrow
// ranges, so a few chains end up holding every counter. Lookups therefore go
// through two open-addressing indexes beside the chains; an index answers
// exactly what the chain walk would, the newest entry first.

namespace {

std::uint64_t hash_id(std::uint32_t id) { return mix_bits(id); }

// The id index holds no id of the counters' kind: counters are found by
// their keys, and an id of that kind read from a log (which may find a
// counter) is rare enough for its chain to answer.
bool counter_kind(std::uint32_t id) { return id_kind(id) == 63; }

std::uint64_t hash_key(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ length;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    h = mix_bits(h ^ word);
  }
  std::uint64_t tail = 0;
  for (std::size_t shift = 0; i < length; ++i, shift += 8) tail |= std::uint64_t{p[i]} << shift;
  return mix_bits(h ^ tail);
}

// The words and text of a counter key in one buffer, as they sit in the
// entry's data; keys are short, longer ones get a buffer of their own.
constexpr std::size_t key_buffer_size = 4096;

// The counter entry's id: the XOR of the key words, tagged as a counter.
std::uint32_t counter_id(const std::uint32_t* words, int n) {
  std::uint32_t k = 0;
  for (int i = 0; i < n; ++i) k ^= words[i];
  return k | 0xFC000000u;
}

std::uint64_t counter_hash(const char* key, int total, int n) {
  return hash_key(key, static_cast<std::size_t>(total)) ^ static_cast<std::uint64_t>(n);
}

// The entry an index holds for `hash` that `matches`; null when none.
template <typename Index, typename Matches>
NameEntry* find_in(const Index& index, std::uint64_t hash, Matches matches) {
  const auto* slot = index.find(hash, [&](const auto& s) { return s.hash == hash && matches(s.entry); });
  return slot != nullptr ? slot->entry : nullptr;
}

// Makes `entry` the answer for its key, replacing an older entry that
// `matches` finds. False when the index cannot grow.
template <typename Index, typename Matches>
bool put_in(Index& index, std::uint64_t hash, NameEntry* entry, Matches matches) {
  auto* slot = index.place(hash, [&](const auto& s) { return s.hash == hash && matches(s.entry); }).first;
  if (slot == nullptr) return false;
  *slot = {hash, entry};
  return true;
}

}  // namespace

bool KeyTable::index_put_allowed() {
  if (partitioned_) return base::take_one_of(shared_puts_left_);
  if (index_puts_left < 0) return true;
  if (index_puts_left == 0) return false;
  --index_puts_left;
  return true;
}

void KeyTable::keep_mark(Partition& p, std::uint32_t chain, const NameEntry* entry) {
  if (!p.marks_complete) return;
  if (p.mark_count == p.mark_capacity) {
    const std::size_t wanted = p.mark_capacity != 0 ? p.mark_capacity * 2 : 16;
    void* grown = std::realloc(p.marks, wanted * sizeof(ChainMark));
    if (grown == nullptr) {
      p.marks_complete = false;
      return;
    }
    p.marks = static_cast<ChainMark*>(grown);
    p.mark_capacity = wanted;
  }
  p.marks[p.mark_count++] = {entry, top_marks_[chain]};
  top_marks_[chain] = static_cast<std::uint32_t>(p.mark_count);
}

NameEntry* KeyTable::add(std::uint32_t id, const char* text, int length) {
  Partition& p = partition(id);
  NameEntry* entry = link_entry(chains_, p.arena.allocate(entry_size(length)), id, text, length);
  if (entry == nullptr) return nullptr;
  ++p.entries_made;
  const std::uint32_t chain = id & chain_mask;
  if (++chain_lengths_[chain] % chain_piece == 0) keep_mark(p, chain, entry);
  if (p.by_id_ok && !counter_kind(id) && (!index_put_allowed() ||
                     !put_in(p.by_id, hash_id(id), entry, [id](const NameEntry* e) { return e->id == id; })))
    p.by_id_ok = false;
  return entry;
}

void KeyTable::begin_partitions() {
  flush();
  shared_puts_left_.store(index_puts_left, std::memory_order_relaxed);
  partitioned_ = true;
}

void KeyTable::end_partitions() {
  partitioned_ = false;
  index_puts_left = shared_puts_left_.load(std::memory_order_relaxed);
}

const NameEntry* KeyTable::lookup(std::uint32_t id) const {
  const auto same_id = [id](const NameEntry* e) { return e->id == id; };
  const Partition& p = partition(id);
  if (p.by_id_ok && !counter_kind(id)) return find_in(p.by_id, hash_id(id), same_id);
  for (const NameEntry* e = chains_.chains[id & chain_mask]; e != nullptr; e = e->next) {
    if (same_id(e)) return e;
  }
  return nullptr;
}

NameEntry* KeyTable::entry(std::uint32_t id) {
  // The newest entry of an id is one of the table's own: writable.
  if (const NameEntry* found = lookup(id)) return const_cast<NameEntry*>(found);
  return add(id, "", 1);
}

const NameEntry* KeyTable::find(std::uint32_t id) {
  flush();
  return lookup(id);
}

const NameEntry* KeyTable::chain(std::size_t chain) {
  flush();
  return chains_.chains[chain];
}

std::size_t KeyTable::entries() {
  flush();
  std::size_t made = 0;
  for (const Partition& p : parts_) made += p.entries_made;
  return made;
}

std::uint32_t key_word(const NameEntry* entry, int i) {
  std::uint32_t word;
  std::memcpy(&word, entry->data() + 4 * i, sizeof word);
  return word;
}

// Counts the key laid out as in an entry (`key_bytes` of words, then text);
// `hash` is counter_hash of it.
NameEntry* KeyTable::count_laid_out(const char* key, int key_bytes, int total, std::uint32_t k,
                                    std::uint64_t hash, std::uint32_t time) {
  Partition& p = partition(k);
  const bool use_index = p.by_key_ok;
  const auto matches = [&](const NameEntry* e) {
    return e->id == k && e->total_length == total && e->key_length == key_bytes &&
           std::memcmp(e->data(), key, static_cast<std::size_t>(total)) == 0;
  };
  NameEntry* found = nullptr;
  if (use_index) {
    found = find_in(p.by_key, hash, matches);
  } else {
    for (NameEntry* e = chains_.chains[k & chain_mask]; e != nullptr; e = e->next) {
      if (matches(e)) {
        found = e;
        break;
      }
    }
  }
  if (found == nullptr) {
    found = add(k, nullptr, total);
    if (found == nullptr) return nullptr;
    std::memcpy(found->data(), key, static_cast<std::size_t>(total));
    found->key_length = static_cast<std::int16_t>(key_bytes);
    found->text_length = static_cast<std::int16_t>(total - key_bytes);
    found->total_length = static_cast<std::int16_t>(total);
    if (use_index && (!index_put_allowed() || !put_in(p.by_key, hash, found, matches)))
      p.by_key_ok = false;
  }
  ++found->count;
  if (found->stamp < time) found->stamp = time;
  return found;
}

// Counting a key costs two cache misses on a large table (its index slot,
// then its entry); a key's slot is fetched when it is queued and its entry
// one key later, so that both have arrived when it is counted, pending_depth
// keys after it came.
void KeyTable::count_oldest_pending() {
  const PendingKey& p = pending_[pending_first_];
  (void)count_laid_out(p.key, p.key_bytes, p.total, p.id, p.hash, p.time);
  pending_first_ = (pending_first_ + 1) % pending_depth;
  --pending_count_;
}

NameEntry* KeyTable::count(const std::uint32_t* words, int n, const char* text, int len,
                           std::uint32_t time) {
  flush();  // keys queued earlier are counted first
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
  const std::uint32_t k = counter_id(words, n);
  const std::uint64_t hash = partition(k).by_key_ok ? counter_hash(key, total, n) : 0;
  return count_laid_out(key, key_bytes, total, k, hash, time);
}

void KeyTable::queue_count(const std::uint32_t* words, int n, const char* text, int len,
                           std::uint32_t time) {
  const int key_bytes = 4 * n;
  const int total = key_bytes + len;
  if (total > static_cast<int>(sizeof pending_[0].key)) {
    (void)count(words, n, text, len, time);
    return;
  }
  // Queued on the chains' path too: entries made meanwhile (key_entry) then
  // go where they go with the index, and the chains stay the same.
  if (pending_count_ == pending_depth) count_oldest_pending();
  if (pending_count_ > 0) {
    // The key queued last has its slot by now: fetch its entry.
    const PendingKey& last = pending_[(pending_first_ + pending_count_ - 1) % pending_depth];
    const Partition& lp = partition(last.id);
    if (const Slot* slot = lp.by_key_ok ? lp.by_key.first_slot(last.hash) : nullptr;
        slot != nullptr && !slot->empty())
      __builtin_prefetch(slot->entry);
  }
  PendingKey& p = pending_[(pending_first_ + pending_count_) % pending_depth];
  std::memcpy(p.key, words, static_cast<std::size_t>(key_bytes));
  if (len > 0) std::memcpy(p.key + key_bytes, text, static_cast<std::size_t>(len));
  p.id = counter_id(words, n);
  p.time = time;
  p.key_bytes = key_bytes;
  p.total = total;
  const Partition& part = partition(p.id);
  p.hash = part.by_key_ok ? counter_hash(p.key, total, n) : 0;
  if (part.by_key_ok) part.by_key.prefetch(p.hash);
  ++pending_count_;
}

void KeyTable::flush() {
  while (pending_count_ > 0) count_oldest_pending();
}

std::uint64_t counter_key_hash(const char* key, int total, int n) { return counter_hash(key, total, n); }

void KeyTable::prefetch_counter(std::size_t partition, std::uint64_t hash) const {
  const Partition& p = parts_[partition];
  if (p.by_key_ok) p.by_key.prefetch(hash);
}

NameEntry* KeyTable::merge_laid_out(const char* key, int n, int total, std::uint64_t hash,
                                    std::int32_t count, std::uint32_t time) {
  flush();  // keys queued earlier are counted first
  std::uint32_t words[8] = {};
  if (n < 0 || n > 8) return nullptr;
  std::memcpy(words, key, 4 * static_cast<std::size_t>(n));  // the key may lie unaligned
  NameEntry* entry = count_laid_out(key, 4 * n, total, counter_id(words, n), hash, time);
  // count_laid_out counted one; the rest are added at once.
  if (entry != nullptr) entry->count += count - 1;
  return entry;
}

KeyWalk KeyTable::walk() {
  flush();
  return KeyWalk(*this);
}

bool KeyTable::cut(KeyWalk& walk) {
  const std::size_t made = entries();
  for (const Partition& p : parts_) {
    if (!p.marks_complete) return false;
  }
  // A piece a group of short chains, and a long chain's marks and one more.
  std::unique_ptr<KeyWalk::Piece[]> pieces(
      new (std::nothrow) KeyWalk::Piece[chain_count + made / chain_piece]);
  if (pieces == nullptr) return false;
  std::size_t count = 0;
  KeyWalk::Piece group{};
  std::size_t grouped = 0;
  const auto close_group = [&] {
    if (grouped > 0) pieces[count++] = group;
    grouped = 0;
  };
  for (std::uint32_t c = 0; c < chain_count; ++c) {
    const std::uint32_t length = chain_lengths_[c];
    if (length == 0) continue;
    if (length < 2 * chain_piece) {
      if (grouped == 0) group = {c, c, nullptr, nullptr};
      group.last = c;
      grouped += length;
      if (grouped >= chain_piece) close_group();
      continue;
    }
    close_group();
    // From the head to the highest mark, then from each mark to the one
    // below it, the last from mark 1 to the end.
    const NameEntry* start = nullptr;
    const ChainMark* marks = parts_[partition_of_chain(c)].marks;
    for (std::uint32_t m = top_marks_[c]; m != 0; m = marks[m - 1].below) {
      const NameEntry* stop = marks[m - 1].entry;
      if (stop != chains_.chains[c] || start != nullptr) pieces[count++] = {c, c, start, stop};
      start = stop;
    }
    pieces[count++] = {c, c, start, nullptr};
  }
  close_group();
  walk.pieces_ = std::move(pieces);
  walk.count_ = count;
  return true;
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

void KeyTable::clear() {
  pending_count_ = pending_first_ = 0;
  chains_.chains.fill(nullptr);
  for (Partition& p : parts_) {
    p.arena.release();
    p.by_id.release();
    p.by_key.release();
    p.by_id_ok = p.by_key_ok = true;
    p.entries_made = 0;
    std::free(p.marks);
    p.marks = nullptr;
    p.mark_count = p.mark_capacity = 0;
    p.marks_complete = true;
  }
  pieces_.release();
  chain_lengths_.fill(0);
  top_marks_.fill(0);
  partitioned_ = false;
  index_puts_left = -1;
}

}  // namespace audit::tables
