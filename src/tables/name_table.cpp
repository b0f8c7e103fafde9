/*
 * Keeps id-to-text records in hashed chains, newest entry first. add_name allocates a record and
 * link_entry fills it and puts it at the head of its chain. Lookups stop at the first match, so a
 * later entry hides an older one with the same id, which stays allocated until the table is
 * cleared. Pointers to entries die with clear_table, and so with reset_names, which must run
 * before the predefined ids can be found.
 */
#include "tables/name_table.h"

#include <cstring>
#include <new>

namespace audit::tables {

HashTable name_table;

NameEntry* add_name(HashTable& table, std::uint32_t id, const char* text, int length) {
  return link_entry(table, ::operator new(entry_size(length), std::nothrow), id, text, length);
}


NameEntry* link_entry(HashTable& table, void* memory, std::uint32_t id, const char* text,
                      int length) {
  if (memory == nullptr) return nullptr;
  if (length < 0) length = 0;
  auto* entry = new (memory) NameEntry;
  entry->id = id;
  entry->total_length = static_cast<std::int16_t>(length);
  entry->text_length = static_cast<std::int16_t>(length);
  char* data = entry->data();
  if (text != nullptr && length > 0) std::memcpy(data, text, static_cast<std::size_t>(length));
  else std::memset(data, 0, static_cast<std::size_t>(length));
  data[length] = '\0';
  // The chain is the low 14 bits of the id, so ids of different kinds meet in one: 1 and
  // root_domain_id (0x4000001) both go to chain 1. Lookups must compare the whole id.
  NameEntry*& head = table.chains[id & chain_mask];
  entry->next = head;
  head = entry;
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
  // text_length is the room the entry was made with and is left alone here: after 4 bytes go into
  // an entry made for 10, a later 8 still fit.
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
  for (NameEntry*& head : table.chains) {
    while (head != nullptr) {
      // Read before the delete, which takes the link with it.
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
    // The length counts the NUL, as store_name expects: "ROOT" is entered with 5.
    add_name(name_table, p.id, p.text, static_cast<int>(std::strlen(p.text)) + 1);
  }
}

}  // namespace audit::tables
