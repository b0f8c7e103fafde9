#include "tables/name_table.h"

#include "tables/key_table.h"

#include <cstring>
#include <new>

namespace audit::tables {

HashTable name_table;

namespace {

// Key-table entries last as long as the run (only tests empty the table) and
// a count over a year can make millions of them: they are cut from large
// blocks instead of being allocated one by one.
struct ArenaBlock {
  ArenaBlock* previous;
  std::size_t size;
  std::size_t used;
};
constexpr std::size_t arena_block_size = 1024 * 1024;
constexpr std::size_t arena_header = (sizeof(ArenaBlock) + 15) & ~std::size_t{15};
ArenaBlock* key_arena = nullptr;

void* arena_allocate(std::size_t bytes) {
  bytes = (bytes + 15) & ~std::size_t{15};
  if (key_arena == nullptr || key_arena->size - key_arena->used < bytes) {
    const std::size_t size =
        bytes + arena_header > arena_block_size ? bytes + arena_header : arena_block_size;
    void* memory = ::operator new(size, std::nothrow);
    if (memory == nullptr) return nullptr;
    key_arena = new (memory) ArenaBlock{key_arena, size, arena_header};
  }
  void* at = reinterpret_cast<char*>(key_arena) + key_arena->used;
  key_arena->used += bytes;
  return at;
}

void arena_release() {
  while (key_arena != nullptr) {
    ArenaBlock* previous = key_arena->previous;
    ::operator delete(key_arena);
    key_arena = previous;
  }
}

}  // namespace

NameEntry* add_name(HashTable& table, std::uint32_t id, const char* text, int length) {
  if (length < 0) length = 0;
  const std::size_t bytes = sizeof(NameEntry) + static_cast<std::size_t>(length) + 1;
  void* memory = &table == &key_table ? arena_allocate(bytes) : ::operator new(bytes, std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* entry = new (memory) NameEntry;
  entry->id = id;
  entry->total_length = static_cast<std::int16_t>(length);
  entry->text_length = static_cast<std::int16_t>(length);
  char* data = entry->data();
  if (text != nullptr && length > 0) std::memcpy(data, text, static_cast<std::size_t>(length));
  else std::memset(data, 0, static_cast<std::size_t>(length));
  data[length] = '\0';
  NameEntry*& head = table.chains[id & chain_mask];
  entry->next = head;
  head = entry;
  if (&table == &key_table) index_key_entry(entry);
  return entry;
}

NameEntry* find_name(std::uint32_t id) {
  for (NameEntry* e = name_table.chains[id & chain_mask]; e != nullptr; e = e->next) {
    if (e->id == id) return e;
  }
  return nullptr;
}

const char* name_of(std::uint32_t id) {
  const NameEntry* e = find_name(id);
  return e != nullptr ? e->text() : "";
}

void store_name(NameEntry* entry, std::uint32_t id, const char* text, int length,
                std::uint32_t generation) {
  if (entry != nullptr && entry->text_length >= length) {
    std::memcpy(entry->text(), text, static_cast<std::size_t>(length));
    entry->total_length = static_cast<std::int16_t>(entry->key_length + length);
    entry->data()[entry->total_length] = '\0';
    entry->stamp = generation;
    return;
  }
  NameEntry* fresh = add_name(name_table, id, text, length);
  if (fresh != nullptr) fresh->stamp = generation;
}

void clear_table(HashTable& table) {
  if (&table == &key_table) {
    table.chains.fill(nullptr);
    arena_release();
    return;
  }
  for (NameEntry*& head : table.chains) {
    while (head != nullptr) {
      NameEntry* next = head->next;
      head->~NameEntry();
      ::operator delete(head);
      head = next;
    }
  }
}

void reset_names() {
  clear_table(name_table);
  struct Predefined {
    std::uint32_t id;
    const char* text;
  };
  static constexpr Predefined predefined[] = {
      {0, ""},           {1, "(local)"},  {2, "(License)"}, {8, "(admin)"},
      {9, "(qzadmin)"},  {10, ""},        {11, "(SMS)"},    {12, "(USB)"},
      {13, "(ALERT)"},   {20, "(Alert)"}, {21, "(Report)"}, {22, "(Relay)"},
      {root_domain_id, "ROOT"},
  };
  for (const Predefined& p : predefined) {
    add_name(name_table, p.id, p.text, static_cast<int>(std::strlen(p.text)) + 1);
  }
}

}  // namespace audit::tables
