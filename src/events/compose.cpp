// Template language of the catalogue:
//
//   %1 .. %9   parameter n of the event text     %*  all parameters, one a line
//   %c         peer name                          %d  domain name
//   %r         role label of parameter 1          %t  parameter 1 as a time
//   %%         a "%"                              %x  (any other letter) nothing
//   < ... >    shown only with a real, unselected peer (or, with %r, a parameter)
//   { ... }    omitted when the domain itself is a selected object
//
// Parameters are the event text's fields after the user field, if any. The
// message is cut at message_size characters.
#include "events/compose.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/run_settings.h"
#include "log/field_scan.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace audit::events {

namespace {

constexpr std::uint32_t local_user_id = 1;
constexpr std::uint32_t embedded_user_id = 10;  // name carried in the text after 0x01
constexpr int max_params = 9;
// "%t" needs its 19 characters and a terminator inside the message.
constexpr int time_text_length = 19;

constexpr const char* role_labels[] = {
    "Disabled",        "Server Administrator", "Domain Administrator", "Basic Administrator",
    "Domain Observer", "Vornex User",          "Vornex Mobile",        "Distributor Admin",
};

// The log writes peer id 0 for "no peer"; such an entry stands for none.
bool peer_present(const tables::NameEntry* peer) { return peer != nullptr && peer->id != 0; }

// The message under construction; every append stops at message_size.
struct Message {
  char* text;
  int length = 0;

  bool full() const { return length >= message_size; }
  void append(const char* s) {
    while (length < message_size && *s != '\0') text[length++] = *s++;
  }
  void append(char c) {
    if (length < message_size) text[length++] = c;
  }
};

const char* user_text_of(const tables::NameEntry* user, ComposedEvent& composed,
                         char*& cursor) {
  if (user == nullptr) return "";
  const std::uint32_t id = user->id;
  if (id == local_user_id) {
    std::string_view field;
    if (log::next_field(field, cursor) > 0) {
      composed.user_suffix = " (local)";
      return field.data();
    }
  } else if (id == embedded_user_id) {
    if (cursor != nullptr && cursor[0] == '\x01') {
      std::string_view field;
      (void)log::next_field(field, cursor);
      return field.data() + 1;
    }
  } else if (id == 0) {
    return tables::name_of(0);
  }
  if (tables::has_object_mark(user)) {
    composed.user_suffix = "&bull;";
    return "";
  }
  return tables::name_of(id);
}

// Leading decimal value of a parameter, as atoi reads it but without
// wrapping a long digit run into the range of small numbers.
long decimal_of(const char* text) { return std::strtol(text, nullptr, 10); }

void insert_time(Message& message, const char* param) {
  if (message.length > message_size - (time_text_length + 1)) return;
  const std::time_t t = static_cast<std::time_t>(std::strtoul(param, nullptr, 10)) +
                        base::run_settings.time_offset;
  std::tm parts;
  if (gmtime_r(&t, &parts) == nullptr) return;
  char stamp[64];
  if (std::strftime(stamp, sizeof stamp, "%F %T", &parts) == 0) return;
  message.append(stamp);
}

// Passes over an omitted section: to just after its closing bracket, or to
// the end of the template.
const char* skip_section(const char* p, char closing) {
  const char* end = std::strchr(p, closing);
  return end != nullptr ? end + 1 : p + std::strlen(p);
}

void expand(const log::EventRecord& record, const EventText& entry, char*& cursor,
            ComposedEvent& composed) {
  const char* params[max_params];
  int nparams = 0;
  const int wanted = entry.param_count < max_params ? entry.param_count : max_params;
  while (nparams < wanted) {
    std::string_view field;
    if (log::next_field(field, cursor) < 0) break;
    params[nparams++] = field.data();
  }

  Message message{composed.message};
  const tables::NameEntry* peer = record.peer;
  const tables::NameEntry* domain = record.domain;
  const char* p = entry.template_;
  while (*p != '\0' && !message.full()) {
    const char c = *p++;
    switch (c) {
      case '>':
      case '}':
        continue;
      case '<': {
        const bool hide = !peer_present(peer) || tables::has_object_mark(peer) ||
                          (composed.object_id != 0 && tables::has_object_mark(record.object));
        if (hide) composed.info_id = 0;
        const bool shown = (entry.template_flags & flag_role) != 0 ? nparams > 0 : !hide;
        if (!shown) p = skip_section(p, '>');
        continue;
      }
      case '{':
        if (composed.domain_id != 0 && tables::has_object_mark(domain)) {
          composed.domain_id = 0;
          p = skip_section(p, '}');
        } else if ((entry.template_flags & flag_domain) != 0) {
          composed.info_id = composed.domain_id;
        }
        continue;
      case '%':
        break;
      default:
        message.append(c);
        continue;
    }

    const char n = *p;
    if (n == '\0') break;
    ++p;
    if (n >= '1' && n <= '9') {
      if (n - '0' <= nparams) message.append(params[n - '1']);
    } else if (n == '%') {
      message.append('%');
    } else if (n == '*') {
      for (int i = 0; i < nparams; ++i) {
        if (i > 0) message.append('\n');
        message.append(params[i]);
      }
    } else if (n == 'c') {
      if (!peer_present(peer) || tables::has_object_mark(peer)) {
        composed.info_id = 0;
      } else {
        message.append(tables::name_of(peer->id));
      }
    } else if (n == 'd') {
      if (domain == nullptr || tables::has_object_mark(domain)) {
        composed.domain_id = 0;
      } else {
        message.append(tables::name_of(domain->id));
      }
    } else if (n == 'r') {
      if (nparams > 0) {
        const long role = decimal_of(params[0]);
        if (role >= 0 && role <= 7) message.append(role_labels[role]);
      }
    } else if (n == 't') {
      if (nparams > 0) insert_time(message, params[0]);
    }
  }
  composed.message[message.length] = '\0';
  composed.info_text = composed.message;
}

}  // namespace

bool compose_event(log::EventRecord& record, ComposedEvent& composed) {
  const EventText* entry = catalogue_entry(record.code);
  if (entry == nullptr) return false;

  composed.entry = entry;
  composed.user_suffix = nullptr;
  composed.user_id = record.user != nullptr ? record.user->id : 0;
  composed.object_id = record.object != nullptr ? record.object->id : 0;
  composed.domain_id = record.domain != nullptr ? record.domain->id : 0;
  composed.info_id = record.peer != nullptr ? record.peer->id : 0;
  composed.message[0] = '\0';

  char* cursor = record.text;
  composed.user_text = user_text_of(record.user, composed, cursor);

  if (record.code == 0) {
    std::string_view name;
    std::string_view info;
    if (log::next_field(name, cursor) <= 0) return false;
    if (log::next_field(info, cursor) < 0) return false;
    composed.event_name = name.data();
    composed.info_text = info.data();
    return true;
  }

  composed.event_name = entry->name;
  if (entry->template_[0] == '\0') {
    composed.info_text = cursor != nullptr ? cursor : "";
  } else if (entry->template_flags == 0) {
    composed.info_text = entry->template_;
  } else {
    expand(record, *entry, cursor, composed);
  }
  return true;
}

}  // namespace audit::events
