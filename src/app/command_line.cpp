/*
 * Turns the argument words into one run: options first, then a dump, a code list, the index, the
 * forwarder or a report. A report request is spread over shared state: the modes go into
 * run_settings, the enabled codes into the catalogue entries, and the chosen domains and objects
 * as marks into the key table. The catalogue must therefore be loaded before the selector is
 * parsed, and decode_report runs once the selector's pieces are set. The small parsers pass a
 * cursor along one word, and the scanner behind them splits at the global log::FieldSeparator.
 */
#include "app/command_line.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "app/index_command.h"
#include "app/period_scan.h"
#include "base/run_settings.h"
#include "app/run_setup.h"
#include "events/catalogue.h"
#include "events/event_writer.h"
#include "events/html.h"
#include "forward/forwarder.h"
#include "log/day_reader.h"
#include "log/dump.h"
#include "log/field_scan.h"
#include "sessions/session_table.h"
#include "sms/prefix_table.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace audit::app {

using base::ExitStatus;
using base::RunSettings;
using base::run_settings;

namespace {

// Domain ids in the "@" form are given without their kind bits.
constexpr std::uint32_t domain_kind_bits = 0x4000000;

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A language names a folder under the template roots; one that could climb
// out of them (or name a hidden folder) is never put into a path.
bool usable_language(const char* language) {
  // Without a slash the name is a single path component, so looking at its first character is
  // enough to refuse "..".
  return std::strchr(language, '/') == nullptr && language[0] != '.';
}

// The first load that returns non-zero wins. For "de" the order is files/template/de,
// default/template/de, then the same two roots with "en"; an unusable language goes straight to
// "en".
bool load_any_catalogue() {
  static constexpr const char* patterns[] = {"files/template/%s/audit-texts.txt",
                                             "default/template/%s/audit-texts.txt"};
  const char* language = run_settings.language;
  if (usable_language(language)) {
    for (const char* pattern : patterns) {
      if (events::load_catalogue(pattern, language) != 0) return true;
    }
  }
  for (const char* pattern : patterns) {
    if (events::load_catalogue(pattern, "en") != 0) return true;
  }
  return false;
}

// The two listings are disjoint: with files_group the codes 800 to 999, otherwise the rest. Codes
// without an entry are left out.
void list_codes(bool files_group) {
  for (int code = 0; code <= run_settings.highest_code; ++code) {
    const events::EventText* entry = events::catalogue_entry(code);
    if (entry == nullptr) continue;
    const bool in_files_group = code >= 800 && code <= 999;
    if (in_files_group != files_group) continue;
    events::out_buffer().put_format("%d=%s\n", code, entry->name);
  }
}

void select_domain(std::uint32_t id) {
  RunSettings& s = run_settings;
  // The first non-zero id stays; the count tables write a blank domain cell for it instead of its
  // name.
  if (s.first_domain == 0) s.first_domain = id;
  static constexpr char mark[1] = {static_cast<char>(tables::domain_mark)};
  (void)tables::add_key(id, mark, 1);
  ++s.selected_domains;
}

void parse_domains(const char* text) {
  // No domain gets selected here, so first_domain and selected_domains keep their values.
  if (text[0] == '\0' || std::strcmp(text, "*") == 0) return;
  log::FieldSeparator = ';';
  if (text[0] == '@') {
    const char* p = text + 1;
    for (;;) {
      char* end = nullptr;
      // The ids are hexadecimal: "@1a;2b" selects 0x400001a and 0x400002b. The loop ends at the
      // first character after a number that is not ';'.
      const auto number = static_cast<std::uint32_t>(std::strtoul(p, &end, 16));
      select_domain(number | domain_kind_bits);
      if (*end != ';') break;
      p = end + 1;
    }
    return;
  }
  // The scanner cuts in place, and domain_filter must keep the request text.
  std::string copy = text;
  char* cursor = copy.data();
  std::string_view token;
  while (log::next_field(token, cursor) > 0) select_domain(log::id_from_token(token.data()));
}

// Codes that are out of range or have no entry are skipped silently, so one unknown code does not
// fail the request.
void enable_code(int code) {
  RunSettings& s = run_settings;
  if (code < 0 || code > s.highest_code) return;
  events::EventText* entry = events::catalogue_entry(code);
  if (entry == nullptr) return;
  entry->enabled = 1;
  if (s.sms_report_mode) {
    events::set_template(*entry, "%1");
    // The counters start at zero, one per country. A failed allocation leaves null, and
    // print_sms_country_tsv passes over such an entry.
    entry->sms_counts = new (std::nothrow) std::uint32_t[events::country_count]();
  }
}

void parse_codes(char* cursor) {
  if (*cursor == '\0') {
    events::enable_all_codes();
    return;
  }
  std::int32_t code = 0;
  while (log::read_decimal_field(code, cursor)) enable_code(code);
}

// The "sms" piece after its three letters; returns the cursor after it.
char* parse_sms_piece(char* cursor) {
  // In "smsrep49/3/30;101" the pattern becomes a tab and "49", the flags 3, the home prefix "30",
  // and "101" is left for the code list. In plain "sms30;101" the prefix follows the letters
  // directly.
  RunSettings& s = run_settings;
  s.sms_count_mode = true;
  if (starts_with(cursor, "rep")) {
    s.sms_count_mode = false;
    s.sms_report_mode = true;
    s.device_name_cleanup = false;
    cursor += 3;
    if (char* slash = std::strchr(cursor, '/'); slash != nullptr) {
      if (slash != cursor) {
        s.sms_pattern.assign(1, '\t');
        s.sms_pattern.append(cursor, slash);
      }
      cursor = slash + 1;
      // Flags need both slashes: in "smsrep49/30" the flags stay as they were and "30" is the home
      // prefix.
      if (char* second = std::strchr(cursor, '/'); second != nullptr) {
        s.report_flags = static_cast<std::uint32_t>(std::atoi(cursor));
        cursor = second + 1;
      }
    }
  }
  std::string_view prefix;
  if (log::next_field(prefix, cursor) > 0) s.home_prefix = std::string(prefix);
  sms::set_home_prefix(s.home_prefix.c_str());
  return cursor;
}

// The "act" piece after its three letters; returns the cursor after it.
char* parse_act_piece(char* cursor) {
  RunSettings& s = run_settings;
  s.activity_mode = 0x80;
  s.device_name_cleanup = false;
  if (starts_with(cursor, "rep")) {
    s.activity_report = true;
    cursor += 3;
  }
  char* end = nullptr;
  // Filter and flags are hexadecimal here, while the flags of "smsrep" are decimal. "actrep1f/10"
  // gives filter 0x1f and flags 16, and leaves an empty code list, which enables all codes.
  const auto filter = static_cast<std::uint32_t>(std::strtoul(cursor, &end, 16));
  // Naming the root domain is the same as giving no filter.
  s.activity_filter = filter == tables::root_domain_id ? 0 : filter;
  if (*end == '/') {
    char* flags_end = nullptr;
    s.report_flags = static_cast<std::uint32_t>(std::strtoul(end + 1, &flags_end, 16));
    cursor = flags_end;
  }
  // Without the '/' the digits are read again as the code list.
  return cursor;
}

// The pieces are recognised in this order only: "sum;", "sms", "act", codes. An "act" piece may
// follow an "sms" piece, and decode_report then lets activity win.
void parse_selector(char* cursor) {
  log::FieldSeparator = ';';
  if (starts_with(cursor, "sum;")) {
    run_settings.summary_mode = true;
    cursor += 4;
  }
  if (starts_with(cursor, "sms")) cursor = parse_sms_piece(cursor + 3);
  if (starts_with(cursor, "act")) cursor = parse_act_piece(cursor + 3);
  parse_codes(cursor);
}

void parse_skip_position(char* cursor) {
  RunSettings& s = run_settings;
  log::FieldSeparator = ';';
  // The line count is read only after a day count: "3;120" skips 3 days and 120 lines, while "3"
  // leaves skip_lines unchanged.
  if (log::read_decimal_field(s.skip_days, cursor)) {
    (void)log::read_decimal_field(s.skip_lines, cursor);
  }
  s.link_day = s.skip_days;
  s.link_line = s.skip_lines;
}

// Object words end at the first empty word or at the end of argv. Words that give id 0 are neither
// marked nor counted.
void parse_objects(int argc, char** argv, int next) {
  RunSettings& s = run_settings;
  for (; next < argc && argv[next][0] != '\0'; ++next) {
    const std::uint32_t id = log::id_from_token(argv[next]);
    if (id == 0) continue;
    tables::NameEntry* entry = tables::key_entry(id);
    // The mark is OR-ed in so that other bits already in the byte survive.
    if (entry != nullptr) entry->data()[0] |= static_cast<char>(tables::object_mark);
    ++s.selected_objects;
  }
}

}  // namespace

void decode_report(RunSettings& s) {
  using base::ReportKind;
  // The first of activity, the SMS counts, the summary and the SMS report
  // that the selector names.
  if (s.activity_mode != 0) {
    s.report = ReportKind::activity;
  } else if (s.sms_count_mode) {
    // "sum;sms" counts per domain, "sms" alone per number.
    s.report = s.summary_mode ? ReportKind::domain_counts : ReportKind::number_counts;
  } else if (s.summary_mode) {
    s.report = ReportKind::summary;
  } else if (s.sms_report_mode) {
    s.report = ReportKind::sms_report;
  } else {
    s.report = ReportKind::event_list;
  }
  // Set from the pieces, not from the chosen kind: "sum;smsrep" is a summary, yet monthly is true.
  s.monthly = s.sms_report_mode || s.activity_report;
}

// The word order is period, offset, selector, then skip position and back link for mobile pages
// only, then domains and objects. A false return leaves the settings partly filled.
bool parse_report_request(int argc, char** argv, int first) {
  RunSettings& s = run_settings;
  int next = first;
  if (next >= argc) return false;
  tables::reset_names();
  s.months_to_scan = 0;
  s.year_to_date = false;

  const char* period = argv[next++];
  if (std::strcmp(period, "mtd") == 0) {
    s.months_to_scan = 1;
    // 32 here and 366 below are no shorter than any month or year.
    s.days_to_scan = 32;
  } else if (std::strcmp(period, "ytd") == 0) {
    s.year_to_date = true;
    s.days_to_scan = 366;
  } else {
    // A word that is not a number reads as 0 and so means one day.
    s.days_to_scan = std::atoi(period);
    if (s.days_to_scan == 0) s.days_to_scan = 1;
  }

  if (next >= argc) return false;
  // Minutes to seconds in unsigned arithmetic: a huge offset wraps instead
  // of overflowing a signed multiplication.
  s.time_offset = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(std::atoi(argv[next++])) * 60u);

  if (next >= argc) return false;
  parse_selector(argv[next++]);
  decode_report(s);

  if (s.mobile != 0) {
    if (next >= argc) return false;
    parse_skip_position(argv[next++]);
    if (next >= argc) return false;
    s.back_link = argv[next++];
  }

  if (next >= argc) return false;
  // Holds a pointer into the argument word, not a copy, so the words must outlive the use of the
  // settings.
  s.domain_filter = argv[next++];
  parse_domains(s.domain_filter);

  parse_objects(argc, argv, next);

  // The SMS and activity reports outside mobile pages keep the row_limit they came with.
  if (s.mobile != 0) s.row_limit = 50;
  else if (!s.sms_count_mode && !s.sms_report_mode && s.activity_mode == 0) s.row_limit = 10000;
  return true;
}

ExitStatus run_program(int argc, char** argv) {
  RunSettings& s = run_settings;
  install_reader();

  const char* dump_path = nullptr;
  int next = 1;
  while (next < argc && argv[next][0] == '-') {
    const char* option = argv[next++];
    // Only the letter after the dash is looked at. The value of -S is joined to it, whereas -d, -l
    // and -q take the next word; that of -q is read past and dropped.
    switch (option[1]) {
      case 'M':
        ++s.mobile;
        break;
      case 'p':
        s.print_period = true;
        break;
      case 'S':
        if (option[2] != '\0') s.extra_file = option + 2;
        break;
      case 'd':
      case 'l':
      case 'q': {
        if (next >= argc) return ExitStatus::nothing;
        const char* value = argv[next++];
        if (option[1] == 'd') dump_path = value;
        if (option[1] == 'l') s.language = value;
        break;
      }
      default:  // -D, "-", "--" and unknown letters
        break;
    }
  }

  // Comes before the catalogue load, so a dump works without any catalogue.
  if (dump_path != nullptr) {
    log::dump_log(dump_path);
    return ExitStatus::ok;
  }

  // LIST, INDEX and REMOTE stop here too when no catalogue loads.
  if (!load_any_catalogue()) return ExitStatus::no_catalogue;

  if (next >= argc) return ExitStatus::nothing;
  if (std::strcmp(argv[next], "LIST") == 0) {
    list_codes(next + 1 < argc && std::strcmp(argv[next + 1], "FILES") == 0);
    return ExitStatus::ok;
  }
  // INDEX alone; with more words it stays the period word it always was.
  if (std::strcmp(argv[next], "INDEX") == 0 && next + 1 == argc) return index_closed_days();
  if (std::strcmp(argv[next], "REMOTE") == 0) {
    // The forwarder never returns to main's flush.
    events::flush_out();
    // Passes on just the words after REMOTE: with argc 4 and REMOTE at 1, two words starting at
    // argv[2].
    return forward::run_forwarder(argc - next - 1, argv + next + 1);
  }

  if (!parse_report_request(argc, argv, next)) return ExitStatus::nothing;
  // Needs the finished parse, since it sets the run up from the decoded settings before the scan
  // starts.
  install_report(s);
  return scan_period();
}

}  // namespace audit::app
