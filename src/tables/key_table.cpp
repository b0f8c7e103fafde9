#include "tables/key_table.h"

#include <cstring>

#include "app/run_settings.h"

namespace audit::tables {

HashTable key_table;

NameEntry* key_entry(std::uint32_t id) {
  for (NameEntry* e = key_table.chains[id & chain_mask]; e != nullptr; e = e->next) {
    if (e->id == id) return e;
  }
  return add_name(key_table, id, "", 1);
}

std::uint32_t key_word(const NameEntry* entry, int i) {
  std::uint32_t word;
  std::memcpy(&word, entry->data() + 4 * i, sizeof word);
  return word;
}

NameEntry* count_key(const std::uint32_t* words, int n, const char* text, int len,
                     std::uint32_t time) {
  std::uint32_t k = 0;
  for (int i = 0; i < n; ++i) k ^= words[i];
  k |= 0xFC000000u;
  const int key_bytes = 4 * n;
  const int total = key_bytes + len;
  NameEntry* found = nullptr;
  for (NameEntry* e = key_table.chains[k & chain_mask]; e != nullptr; e = e->next) {
    if (e->id != k || e->total_length != total || e->key_length != key_bytes) continue;
    if (std::memcmp(e->data(), words, static_cast<std::size_t>(key_bytes)) != 0) continue;
    if (len != 0 && std::memcmp(e->data() + key_bytes, text, static_cast<std::size_t>(len)) != 0)
      continue;
    found = e;
    break;
  }
  if (found == nullptr) {
    found = add_name(key_table, k, nullptr, total);
    if (found == nullptr) return nullptr;
    std::memcpy(found->data(), words, static_cast<std::size_t>(key_bytes));
    if (len > 0) std::memcpy(found->data() + key_bytes, text, static_cast<std::size_t>(len));
    found->key_length = static_cast<std::int16_t>(key_bytes);
    found->text_length = static_cast<std::int16_t>(len);
    found->total_length = static_cast<std::int16_t>(total);
  }
  ++found->count;
  if (found->stamp < time) found->stamp = time;
  return found;
}

bool passes_selection(const NameEntry* const* domain_role, int domain_count,
                      const NameEntry* const* tested, int tested_count) {
  const app::RunSettings& s = app::run_settings;
  if (s.selected_domains != 0) {
    unsigned char marks = 0;
    for (int i = 0; i < domain_count; ++i) marks |= mark_of(domain_role[i]);
    if ((marks & domain_mark) == 0) return false;
  }
  if (s.selected_objects != 0) {
    unsigned char marks = 0;
    for (int i = 0; i < tested_count; ++i) marks |= mark_of(tested[i]);
    if ((marks & object_mark) == 0) return false;
  }
  return true;
}

void clear_key_table() { clear_table(key_table); }

}  // namespace audit::tables
