// src/tables/open_index.h: an open-addressing index (linear probing) that
// the key table and the session table keep beside their chains: the chains
// fix the order in which rows are printed, the index answers lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "base/large_blocks.h"

namespace audit::tables {

// Spreads the bits of a key over the whole word (a 64-bit finalizer), so
// that ids in narrow ranges still fill an index evenly. One to one: equal
// results are equal keys.
[[nodiscard]] inline std::uint64_t mix_bits(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Slot is a small value type whose default value is empty; it answers
// empty() and home() (its preferred position, any number: it is masked).
template <typename Slot>
class OpenIndex {
 public:
  // Grows when `fill_quarters` quarters full: half by default, which keeps
  // lookups that miss short; three quarters for an index that must stay
  // small (millions of keys, looked up mostly to be found).
  explicit OpenIndex(std::size_t first_capacity, unsigned fill_quarters = 2)
      : first_capacity_(first_capacity), fill_quarters_(fill_quarters) {}
  OpenIndex(const OpenIndex&) = delete;
  OpenIndex& operator=(const OpenIndex&) = delete;
  ~OpenIndex() { release(); }

  // The first slot from `home` on that `hit` accepts; null at an empty slot.
  template <typename Hit>
  [[nodiscard]] const Slot* find(std::size_t home, Hit hit) const {
    if (slots_ == nullptr) return nullptr;
    for (std::size_t i = home & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.empty()) return nullptr;
      if (hit(slot)) return &slot;
    }
  }

  // Asks the memory for the slot `home` starts at, ahead of a find.
  void prefetch(std::size_t home) const {
    if (slots_ != nullptr) __builtin_prefetch(&slots_[home & mask_]);
  }
  [[nodiscard]] const Slot* first_slot(std::size_t home) const {
    return slots_ != nullptr ? &slots_[home & mask_] : nullptr;
  }

  // The slot `hit` accepts, or a fresh empty one for the caller to fill
  // (second: true); null when the index cannot grow.
  template <typename Hit>
  [[nodiscard]] std::pair<Slot*, bool> place(std::size_t home, Hit hit) {
    if ((used_ + 1) * 4 > capacity_ * fill_quarters_ && !grow()) return {nullptr, false};
    // A large index has its next array made ready on a helper's time.
    if (used_ * 5 >= capacity_ * fill_quarters_ && !next_prepared_ &&
        2 * bytes(capacity_) >= mapped_least) {
      next_prepared_ = true;
      base::prepare_zeroed(2 * bytes(capacity_));
    }
    for (std::size_t i = home & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.empty()) {
        ++used_;
        return {&slot, true};
      }
      if (hit(slot)) return {&slot, false};
    }
  }

  // Empties the index, keeping its memory for the next fill.
  void clear() {
    if (used_ == 0) return;
    for (std::size_t i = 0; i < capacity_; ++i) slots_[i] = Slot{};
    used_ = 0;
  }

  void release() {
    free_slots(slots_, capacity_, mapped_);
    mapped_ = false;
    slots_ = nullptr;
    capacity_ = used_ = mask_ = 0;
    next_prepared_ = false;
  }

 private:
  // Arrays from this size on are mapped zeroed where the memory helper runs:
  // they are faulted in on its time, and their zeros cost nothing more.
  static constexpr std::size_t mapped_least = std::size_t{8} << 20;
  static_assert(std::is_trivially_copyable_v<Slot> && std::is_trivially_destructible_v<Slot>,
                "a mapped array's zero bytes must be empty slots");
  static std::size_t bytes(std::size_t capacity) { return capacity * sizeof(Slot); }
  static void free_slots(Slot* slots, std::size_t capacity, bool mapped) {
    if (mapped) {
      base::unmap_zeroed(slots, bytes(capacity));
    } else {
      delete[] slots;
    }
  }

  bool grow() {
    const std::size_t capacity = capacity_ != 0 ? capacity_ * 2 : first_capacity_;
    Slot* slots = bytes(capacity) >= mapped_least
                      ? static_cast<Slot*>(base::map_zeroed(bytes(capacity)))
                      : nullptr;
    const bool mapped = slots != nullptr;
    if (!mapped) slots = new (std::nothrow) Slot[capacity]();
    if (slots == nullptr) return false;
    next_prepared_ = false;
    const std::size_t mask = capacity - 1;
    for (std::size_t j = 0; j < capacity_; ++j) {
      if (slots_[j].empty()) continue;
      std::size_t i = slots_[j].home() & mask;
      while (!slots[i].empty()) i = (i + 1) & mask;
      slots[i] = slots_[j];
    }
    free_slots(slots_, capacity_, mapped_);
    slots_ = slots;
    mapped_ = mapped;
    capacity_ = capacity;
    mask_ = mask;
    return true;
  }

  std::size_t first_capacity_;  // a power of two
  unsigned fill_quarters_;
  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t mask_ = 0;
  bool next_prepared_ = false;
  bool mapped_ = false;  // slots_ came from map_zeroed
};

}  // namespace audit::tables
