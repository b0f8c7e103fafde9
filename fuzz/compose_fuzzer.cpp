// fuzz/compose_fuzzer.cpp: template composition and the three printed forms
// with an arbitrary template, event text and name. The input is
//
//   form  ids  marks  shift  template NUL text NUL name
//
// form:  bits 0-1 table row, mobile item, tab-separated line, table row with
//        a domain column; bit 2 code 0 (the event brings its own texts);
//        bits 4-7 leave out the object, peer, domain, user entry.
// ids:   the user id, by its value modulo 6: 0, 1 (local), 10, a named
//        user, a device, the object's id.
// marks: bit 0 object mark on the object, bit 1 on the peer, bit 2 on the
//        user; bit 3 the domain is the first selected one; bit 4 peer id 0;
//        bits 5-7 the entry's emphasis.
// shift: the event time moves by this many 3-day steps.
// The name becomes every id's name in the name table. Missing parts are empty.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/run_settings.h"
#include "events/catalogue.h"
#include "events/event_writer.h"
#include "fuzz_support.h"
#include "log/field_scan.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace {

using namespace audit;

constexpr std::uint32_t domain_id = 0x4000003;
constexpr std::uint32_t object_id = 0xc000002;
constexpr std::uint32_t peer_id = 0x8000020;
constexpr std::uint32_t user_ids[] = {0, 1, 10, 0x105, 0x8000021, object_id};
constexpr int entry_code = 14;

// Cuts the next NUL-ended part off [pos, size); the rest when no NUL follows.
std::string next_part(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
  std::string part;
  while (pos < size && data[pos] != 0) part.push_back(static_cast<char>(data[pos++]));
  if (pos < size) ++pos;
  return part;
}

tables::NameEntry* entry_with_mark(std::uint32_t id, bool marked) {
  tables::NameEntry* entry = tables::key_entry(id);
  if (entry != nullptr && marked) entry->data()[0] |= static_cast<char>(tables::object_mark);
  return entry;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_io();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t form = data[0];
  const std::uint8_t ids = data[1];
  const std::uint8_t marks = data[2];
  const std::uint8_t shift = data[3];
  std::size_t pos = 4;
  const std::string template_text = next_part(data, size, pos);
  std::string text = next_part(data, size, pos);
  const std::string name = next_part(data, size, pos);

  fuzz::reset_state();
  base::RunSettings& s = base::run_settings;
  switch (form & 3) {
    case 1: s.mobile = 1; break;
    case 2: s.sms_report_mode = true; break;
    case 3: s.domain_filter = "4000003"; break;
    default: break;
  }
  if ((marks & 8) != 0) s.first_domain = domain_id;
  s.highest_code = entry_code;

  auto* entry = new events::EventText;
  std::strcpy(entry->name, "Inventory");
  events::set_template(*entry, template_text.c_str());
  entry->emphasis = marks >> 5;
  entry->enabled = 1;
  const int code = (form & 4) != 0 ? 0 : entry_code;
  events::event_catalogue.slots[static_cast<std::size_t>(code)] = entry;

  const std::uint32_t user_id = user_ids[ids % 6];
  for (const std::uint32_t id : {domain_id, object_id, peer_id, user_id}) {
    (void)tables::add_name(tables::name_table, id, name.c_str(),
                           static_cast<int>(name.size()) + 1);
  }

  log::FieldSeparator = '\t';
  log::EventRecord record;
  record.code = code;
  record.time = 0x65e3be5bu + shift * 259200u;
  if ((form & 0x10) == 0) record.object = entry_with_mark(object_id, (marks & 1) != 0);
  if ((form & 0x20) == 0) {
    record.peer = entry_with_mark((marks & 0x10) != 0 ? 0 : peer_id, (marks & 2) != 0);
  }
  if ((form & 0x40) == 0) record.domain = entry_with_mark(domain_id, false);
  if ((form & 0x80) == 0) record.user = entry_with_mark(user_id, (marks & 4) != 0);
  record.text = text.data();
  std::int32_t rows_printed = 0;
  events::emit_event(record, rows_printed);
  if (rows_printed < 0 || rows_printed > 1) {
    fuzz::broken_promise("one event printed as several rows", rows_printed);
  }
  return 0;
}
