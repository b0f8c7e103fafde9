// src/tables/name_table.h: the id-to-name table and the entry record it
// shares with the key table; used by the reader and every printer of names.
#pragma once

#include <array>
#include <cstdint>

namespace audit::tables {

constexpr std::size_t chain_count = 16384;
constexpr std::uint32_t chain_mask = 0x3fff;
constexpr std::uint32_t root_domain_id = 0x4000001;

// Top six bits of an id: 1 domain, 2 device, 3 annotated name, 63 composite key.
[[nodiscard]] constexpr std::uint32_t id_kind(std::uint32_t id) { return id >> 26; }

// One variable-length record; `data_size` key and text bytes plus a NUL
// follow the header in the same allocation.
struct NameEntry {
  NameEntry* next = nullptr;
  std::uint32_t id = 0;
  std::uint32_t stamp = 0;
  std::int32_t count = 0;
  std::int16_t total_length = 0;
  std::int16_t key_length = 0;
  std::int16_t text_length = 0;

  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  char* text() { return data() + key_length; }
  const char* text() const { return data() + key_length; }
};

struct HashTable {
  std::array<NameEntry*, chain_count> chains{};
};

extern HashTable name_table;

// New entry at the head of its chain holding `length` bytes of `text` (none
// when text is null or length 0) and a NUL; null when memory runs out.
NameEntry* add_name(HashTable& table, std::uint32_t id, const char* text, int length);

// add_name into `memory`, which has room for the entry and its bytes (null:
// none could be had, and null is returned).
NameEntry* link_entry(HashTable& table, void* memory, std::uint32_t id, const char* text,
                      int length);

// Bytes an entry of `length` text bytes takes.
[[nodiscard]] constexpr std::size_t entry_size(int length) {
  return sizeof(NameEntry) + static_cast<std::size_t>(length < 0 ? 0 : length) + 1;
}

// First entry of the name table for `id`, or null.
[[nodiscard]] NameEntry* find_name(std::uint32_t id);

// The name of `id`, or "" when it has none; never null.
[[nodiscard]] const char* name_of(std::uint32_t id);

// A name line's update: in place when `entry` has room for `length` bytes
// (NUL counted), else a new entry; the stored text's stamp becomes `generation`.
void store_name(NameEntry* entry, std::uint32_t id, const char* text, int length,
                std::uint32_t generation);

// Frees every name and enters the predefined ones.
void reset_names();

// Frees every entry of `table` made by add_name and empties its chains.
void clear_table(HashTable& table);

}  // namespace audit::tables
