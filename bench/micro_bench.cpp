// bench/micro_bench.cpp: microbenchmarks of the per-line hot paths: field
// scanning, the key table, template composition, the country classifier and
// the HTML row writer. They measure; they check nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_settings.h"
#include "events/catalogue.h"
#include "events/compose.h"
#include "events/event_writer.h"
#include "events/html.h"
#include "log/event_record.h"
#include "log/field_scan.h"
#include "sms/prefix_table.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace {

using audit::tables::NameEntry;

// Ids shaped like the sample appliance's: a dozen domains, some tens of
// users, a few gateways and many devices.
constexpr std::uint32_t domain_base = 0x4000001;
constexpr std::uint32_t user_base = 0x100;
constexpr std::uint32_t gateway_base = 0x8100001;
constexpr std::uint32_t device_base = 0x8000001;

// A small catalogue with the template shapes that dominate a day: plain
// text, a bracketed peer section and numbered parameters.
constexpr const char* catalogue_text =
    "1;Logged in;Logged in<, from %c>\n"
    "6;Setting changed;%1 changed from %2 to %3\n"
    "21;Remote control ended;Remote control of %c ended after %1 s\n"
    "30;SMS sent;SMS to %1: %2\n";

// Loads the catalogue and the names once for the benchmarks that need them.
class Appliance {
 public:
  static Appliance& get() {
    static Appliance a;
    return a;
  }

 private:
  Appliance() {
    audit::log::init_char_classes();
    char dir[] = "/tmp/micro_bench.XXXXXX";
    if (mkdtemp(dir) != nullptr) {
      const std::string path = std::string(dir) + "/en";
      if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(catalogue_text, f);
        std::fclose(f);
        const std::string pattern = std::string(dir) + "/%s";
        if (audit::events::load_catalogue(pattern.c_str(), "en") == 0)
          std::fprintf(stderr, "micro_bench: the catalogue did not load\n");
        std::remove(path.c_str());
      }
      rmdir(dir);
    }
    audit::events::enable_all_codes();
    audit::tables::reset_names();
    name(domain_base + 2, "ROOT.Sales.EU");
    name(user_base + 4, "erik.skov");
    name(gateway_base, "Copenhagen gateway");
    name(device_base + 0x1f, "Kiosk 31");
    audit::log::FieldSeparator = '\t';
  }
  static void name(std::uint32_t id, const char* text) {
    (void)audit::tables::add_name(audit::tables::name_table, id, text,
                                  static_cast<int>(std::strlen(text)) + 1);
  }
};

// One event line as the log holds it; the scanner cuts a copy each time.
constexpr char event_line[] = "6608a780\t104\t4000003\t8000020\t8100001\t21\t3537\tCEO\n";

// Arg 0: the byte-wise hex reading; 1: eight bytes at a time, as the reader
// does on a line it may read to its end.
void BM_ScanEventLine(benchmark::State& state) {
  audit::log::init_char_classes();
  audit::log::FieldSeparator = '\t';
  const bool wide = state.range(0) != 0;
  char buf[sizeof event_line];
  const char* const end = buf + sizeof event_line;
  for (auto _ : state) {
    std::memcpy(buf, event_line, sizeof event_line);
    char* cursor = buf;
    std::uint32_t time = 0, user = 0, domain = 0, object = 0, peer = 0;
    std::int32_t code = 0;
    const auto hex = [&](std::uint32_t& value) {
      return wide ? audit::log::read_hex_field(value, cursor, end)
                  : audit::log::read_hex_field(value, cursor);
    };
    const bool ok = hex(time) && hex(user) && hex(domain) && hex(object) && hex(peer) &&
                    audit::log::read_decimal_field(code, cursor);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(time + user + domain + object + peer);
    benchmark::DoNotOptimize(code);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sizeof event_line - 1));
}
BENCHMARK(BM_ScanEventLine)->Arg(0)->Arg(1);

void BM_NextField(benchmark::State& state) {
  audit::log::FieldSeparator = '\t';
  char buf[sizeof event_line];
  for (auto _ : state) {
    std::memcpy(buf, event_line, sizeof event_line);
    char* cursor = buf;
    std::string_view field;
    int fields = 0;
    while (audit::log::next_field(field, cursor) > 0) ++fields;
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(BM_NextField);

// A deterministic stream of numbers for the key choices.
struct Lcg {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  }
};

// Five-word keys of the "sum;" summary: domain, object, peer, user, code.
struct SummaryKey {
  std::uint32_t words[5];
};

std::vector<SummaryKey> summary_keys(std::size_t n) {
  std::vector<SummaryKey> keys(n);
  Lcg r;
  for (SummaryKey& k : keys) {
    const std::uint32_t user = user_base + r.next() % 40;
    const std::uint32_t object = r.next() % 2 == 0 ? user : device_base + r.next() % 200;
    const std::uint32_t peer = r.next() % 3 == 0 ? 0 : gateway_base + r.next() % 4;
    k.words[0] = domain_base + r.next() % 12;
    k.words[1] = object;
    k.words[2] = peer;
    k.words[3] = user;
    k.words[4] = 1 + r.next() % 60;
  }
  return keys;
}

// Adds the counters of `n` summary keys to the key table (as a "sum;" run
// does over a day); returns how many distinct counters it made.
std::size_t fill_counters(std::size_t n) {
  const std::vector<SummaryKey> keys = summary_keys(n);
  std::size_t distinct = 0;
  for (const SummaryKey& k : keys) {
    NameEntry* e = audit::tables::count_key(k.words, 5, nullptr, 0, 1);
    if (e != nullptr && e->count == 1) ++distinct;
  }
  return distinct;
}

// key_entry of the ids of event lines, with arg(0) summary keys counted
// after the ids were first seen, as in a run: the counters then sit in front
// of the plain entries in the chains they share.
void BM_KeyEntry(benchmark::State& state) {
  audit::tables::clear_key_table();
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 12; ++i) ids.push_back(domain_base + i);
  for (std::uint32_t i = 0; i < 40; ++i) ids.push_back(user_base + i);
  for (std::uint32_t i = 0; i < 200; ++i) ids.push_back(device_base + i);
  for (std::uint32_t i = 0; i < 4; ++i) ids.push_back(gateway_base + i);
  for (std::uint32_t id : ids) benchmark::DoNotOptimize(audit::tables::key_entry(id));
  const std::size_t counters = fill_counters(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(audit::tables::key_entry(ids[i]));
    i = i + 1 == ids.size() ? 0 : i + 1;
  }
  state.counters["counters"] = static_cast<double>(counters);
  audit::tables::clear_key_table();
}
BENCHMARK(BM_KeyEntry)->Arg(0)->Arg(1 << 12)->Arg(1 << 15)->Arg(1 << 17);

// count_key of summary keys that are already counted, in a table of
// arg(0) drawn keys.
void BM_CountKeySummary(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  audit::tables::clear_key_table();
  const std::size_t counters = fill_counters(n);
  const std::vector<SummaryKey> keys = summary_keys(n);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(audit::tables::count_key(keys[i].words, 5, nullptr, 0, 2));
    i = i + 1 == keys.size() ? 0 : i + 1;
  }
  state.counters["counters"] = static_cast<double>(counters);
  audit::tables::clear_key_table();
}
BENCHMARK(BM_CountKeySummary)->Arg(1 << 10)->Arg(1 << 12)->Arg(1 << 15)->Arg(1 << 17);

// count_key of SMS keys (domain, user and the number as text), arg(0)
// distinct numbers.
void BM_CountKeySms(benchmark::State& state) {
  audit::tables::clear_key_table();
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  struct SmsKey {
    std::uint32_t words[2];
    char number[16];
    int length;
  };
  std::vector<SmsKey> keys(n);
  Lcg r;
  for (SmsKey& k : keys) {
    k.words[0] = domain_base + r.next() % 12;
    k.words[1] = user_base + r.next() % 40;
    k.length = std::snprintf(k.number, sizeof k.number, "+45%08u", r.next() % 100000000u);
  }
  for (const SmsKey& k : keys)
    (void)audit::tables::count_key(k.words, 2, k.number, k.length, 1);
  std::size_t i = 0;
  for (auto _ : state) {
    const SmsKey& k = keys[i];
    benchmark::DoNotOptimize(audit::tables::count_key(k.words, 2, k.number, k.length, 2));
    i = i + 1 == keys.size() ? 0 : i + 1;
  }
  audit::tables::clear_key_table();
}
BENCHMARK(BM_CountKeySms)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 17);

struct ComposeCase {
  std::int32_t code;
  std::uint32_t user, domain, object, peer;
  const char* text;
};

// Templates with a peer section, with numbered parameters, and an SMS.
constexpr ComposeCase compose_cases[] = {
    {1, user_base + 4, domain_base + 2, user_base + 4, gateway_base, ""},
    {6, user_base + 4, domain_base + 2, 0, 0, "timeout\t30\t60"},
    {21, user_base + 4, domain_base + 2, gateway_base, device_base + 0x1f, "3537"},
    {30, 11, domain_base + 2, domain_base + 2, 0, "+44 1481 513953\tMeeting moved to 14:00"},
};

audit::log::EventRecord record_of(const ComposeCase& c, char* text) {
  audit::log::EventRecord r;
  r.code = c.code;
  r.time = 0x6608a780;
  r.user = audit::tables::key_entry(c.user);
  r.domain = audit::tables::key_entry(c.domain);
  r.object = audit::tables::key_entry(c.object);
  r.peer = audit::tables::key_entry(c.peer);
  r.text = text;
  return r;
}

// compose_event of one case; the text is copied back in each time since
// composition cuts it in place.
void BM_ComposeEvent(benchmark::State& state) {
  Appliance::get();
  const ComposeCase& c = compose_cases[state.range(0)];
  char text[128];
  const std::size_t length = std::strlen(c.text) + 1;
  audit::events::ComposedEvent composed;
  for (auto _ : state) {
    std::memcpy(text, c.text, length);
    audit::log::EventRecord record = record_of(c, text);
    benchmark::DoNotOptimize(audit::events::compose_event(record, composed));
    benchmark::DoNotOptimize(composed.info_text);
  }
  state.SetLabel(audit::events::catalogue_entry(c.code) != nullptr
                     ? audit::events::catalogue_entry(c.code)->name
                     : "(no catalogue entry)");
}
BENCHMARK(BM_ComposeEvent)->DenseRange(0, 3);

void BM_CountryOf(benchmark::State& state) {
  audit::sms::set_home_prefix("+45");
  const char* numbers[] = {"+4520123456", "+44 1481 513953", "+12425550101",
                           "+46701234567", "+4915112345678", "20123456"};
  constexpr std::size_t count = sizeof numbers / sizeof numbers[0];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(audit::sms::country_of(numbers[i]));
    i = i + 1 == count ? 0 : i + 1;
  }
}
BENCHMARK(BM_CountryOf);

// write_table_row of a composed event into /dev/null through the usual
// buffered stream, with the domain column of a "*" request.
void BM_WriteTableRow(benchmark::State& state) {
  Appliance::get();
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  std::FILE* const previous = audit::events::out();
  audit::events::set_out(sink);
  audit::base::run_settings.domain_filter = "*";
  const ComposeCase& c = compose_cases[state.range(0)];
  char text[128];
  std::memcpy(text, c.text, std::strlen(c.text) + 1);
  audit::log::EventRecord record = record_of(c, text);
  audit::events::ComposedEvent composed;
  if (!audit::events::compose_event(record, composed)) {
    state.SkipWithError("the event was dropped");
  } else {
    std::int32_t rows_printed = 0;
    for (auto _ : state) audit::events::write_table_row(record, composed, rows_printed);
  }
  audit::events::set_out(previous);
  std::fclose(sink);
  audit::base::run_settings.domain_filter = nullptr;
}
BENCHMARK(BM_WriteTableRow)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
