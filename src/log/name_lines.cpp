#include "log/name_lines.h"

#include <cstring>
#include <string_view>

#include "base/run_settings.h"
#include "log/field_scan.h"
#include "tables/name_table.h"

namespace audit::log::detail {

char* end_of_text(char* from, char* limit) {
  void* nul = std::memchr(from, '\0', static_cast<std::size_t>(limit - from));
  return nul != nullptr ? static_cast<char*>(nul) : limit;
}

namespace {

// Annotated names carry notes in parentheses: every "(" up to and including
// the next ")" goes; an unclosed "(" takes the rest with it.
std::size_t drop_notes(char* name, std::size_t length) {
  std::size_t out = 0;
  bool in_note = false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = name[i];
    if (in_note) {
      if (c == ')') in_note = false;
    } else if (c == '(') {
      in_note = true;
    } else {
      name[out++] = c;
    }
  }
  return out;
}

// Device names read GROUP\NAME (label): the label is what people know the
// device by, so it replaces the name; "(local)" is no label but part of it.
void tidy_device_name(char*& name, std::size_t& length) {
  for (std::size_t i = length; i-- > 0;) {
    if (name[i] == '\\') {
      name += i + 1;
      length -= i + 1;
      break;
    }
  }
  if (length < 2 || name[length - 1] != ')') return;
  constexpr std::string_view local = "(local)";
  if (length >= 9 && std::string_view(name + length - local.size(), local.size()) == local) return;
  const std::size_t close = length - 1;
  if (name[close - 1] == '(') {
    length -= 2;
    return;
  }
  // The first character is never taken as the opening one: a name that is
  // all label, like "(Front)", stays as it is.
  int depth = 1;
  for (std::size_t i = close - 1; i >= 1; --i) {
    if (name[i] == ')') {
      ++depth;
    } else if (name[i] == '(' && --depth == 0) {
      name += i + 1;
      length = close - (i + 1);
      return;
    }
  }
}

}  // namespace

void store_name_line(std::uint32_t generation, std::uint32_t id, char* name, std::size_t length,
                     bool cleanup) {
  tables::NameEntry* entry = tables::find_name(id);
  if (entry != nullptr && entry->stamp > generation) return;
  if (cleanup) {
    switch (tables::id_kind(id)) {
      case 3:
        length = drop_notes(name, length);
        break;
      case 2:
        if (base::run_settings.device_name_cleanup) tidy_device_name(name, length);
        break;
      case 1:
        if (void* dot = std::memchr(name, '.', length)) {
          const std::size_t cut = static_cast<std::size_t>(static_cast<char*>(dot) - name) + 1;
          name += cut;
          length -= cut;
        }
        break;
      default:
        break;
    }
  }
  while (length > 0 && name[length - 1] == ' ') --length;
  name[length] = '\0';
  tables::store_name(entry, id, name, static_cast<int>(length) + 1, generation);
}

bool parse_name_line(char* cursor, char* limit, std::uint32_t& id, char*& name,
                     std::size_t& length) {
  if (!read_hex_field(id, cursor, limit + 1)) return false;
  name = cursor;
  length = static_cast<std::size_t>(end_of_text(cursor, limit) - cursor);
  if (length == 0 || name[length - 1] != '\n') return false;
  --length;
  return true;
}

}  // namespace audit::log::detail
