// fuzz/catalogue_fuzzer.cpp: the input is audit-texts.txt. It is loaded by
// the program for the code listing and for reports over a generated day,
// and then every entry it left is composed with a full set of parameters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_settings.h"
#include "events/catalogue.h"
#include "events/event_writer.h"
#include "fuzz_support.h"
#include "log/field_scan.h"
#include "tables/key_table.h"

namespace {

const std::vector<std::vector<std::string>> requests = {
    {"LIST"},
    {"LIST", "FILES"},
    {"1", "0", "", "*"},
    {"1", "0", "sum;", "*"},
    {"1", "0", "smsrep/3/", "*"},
    {"1", "0", "actrep0/7", "*"},
};

// Nine parameters, one of each shape a template may meet: a name, a number,
// a time, a role index, an empty one and markup.
constexpr const char parameters[] =
    "alice\t42\t65e3be5b\t3\t\t<b>&amp;\t+4512345678\t9\tlast";

void compose_every_entry() {
  using namespace audit;
  log::FieldSeparator = '\t';
  tables::NameEntry* domain = tables::key_entry(0x4000003);
  tables::NameEntry* user = tables::key_entry(0x105);
  tables::NameEntry* object = tables::key_entry(0x8000020);
  tables::NameEntry* peer = tables::key_entry(0xc000002);
  std::int32_t rows_printed = 0;
  for (int code = 0; code < events::catalogue_slots; ++code) {
    if (events::catalogue_entry(code) == nullptr) continue;
    std::string text = parameters;  // composition cuts it in place
    log::EventRecord record;
    record.code = code;
    record.time = 0x65e3be5b;
    record.domain = domain;
    record.user = user;
    record.object = object;
    record.peer = peer;
    record.text = text.data();
    events::emit_event(record, rows_printed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  audit::fuzz::enter_scratch_tree();
  audit::fuzz::write_sample_log(1, 60, 6, 5);
  audit::fuzz::silence_io();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  audit::fuzz::write_file("files/template/en/audit-texts.txt", input);
  for (const std::vector<std::string>& request : requests) {
    audit::fuzz::reset_state();
    const int status = audit::fuzz::run(request);
    if (status != 0 && status != 1) {
      audit::fuzz::broken_promise("status outside 0, 1 with a catalogue", status);
    }
  }
  audit::fuzz::reset_state();
  if (audit::events::load_catalogue("files/template/%s/audit-texts.txt", "en") != 1) {
    audit::fuzz::broken_promise("the written catalogue did not load", 0);
  }
  if (audit::base::run_settings.highest_code >= audit::events::catalogue_slots) {
    audit::fuzz::broken_promise("highest_code beyond the slots", audit::base::run_settings.highest_code);
  }
  compose_every_entry();
  return 0;
}
