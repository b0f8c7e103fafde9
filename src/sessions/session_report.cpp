#include "sessions/session_report.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "base/run_settings.h"
#include "events/catalogue.h"
#include "events/html.h"
#include "events/parallel_render.h"
#include "events/time_text.h"
#include "tables/name_table.h"

namespace audit::sessions {

namespace {

using tables::name_of;

constexpr std::uint32_t session_section = 0x01;
constexpr std::uint32_t user_section = 0x02;
constexpr std::uint32_t agent_section = 0x04;
constexpr std::uint32_t user_column = 0x10;
constexpr std::uint32_t place_columns = 0x20;  // domain and appliance
constexpr std::uint32_t relay_user_id = 22;

// Suffix of the agent name, and the whole HTML agent cell of a session that
// reached the appliance itself, by session type.
constexpr const char* type_suffix[8] = {"",          " [KXP]",    " [From Device]", " [To Device]",
                                        " [Proxy]",  " [Logging]", " [Logging]",     " [?]"};
constexpr const char* connect_all_cell[8] = {
    "<i>Connect All</i>", "[KXP]",     " [From Device]", " [To Device]",
    " [Proxy]",           " [Logging]", " [Logging]",     " [?]"};

std::uint32_t flags() { return base::run_settings.report_flags; }

unsigned type_index(const SessionRecord& row) { return row.session_type > 7 ? 7 : row.session_type; }

bool is_totals(const SessionRecord& row) { return &row == &totals_record; }

bool has_agent_column() { return (flags() & (user_column | place_columns)) != 0; }

std::uint32_t section_bit(int mode) {
  return mode == 0 ? session_section : mode == 1 ? user_section : agent_section;
}

bool is_of_kind(const SessionRecord& row, int kind) {
  switch (kind) {
    case 0: return row.user_id != aggregate_id && row.agent_id != aggregate_id;
    case 1: return row.agent_id == aggregate_id;
    case 2: return row.user_id == aggregate_id;
    default: return false;
  }
}

// Every comparison looks at the 32-bit values themselves, unsigned: the sign
// of a wrapped difference would order values 2^31 apart both ways, which
// std::sort must never see.
bool before_by_appliance(const SessionRecord* a, const SessionRecord* b) {
  if (a->appliance_domain_id != b->appliance_domain_id)
    return a->appliance_domain_id < b->appliance_domain_id;
  if (a->appliance_id != b->appliance_id) return a->appliance_id < b->appliance_id;
  return a->start_time < b->start_time;
}

// A month of sessions sorted through pointers waits on a cache miss at every
// comparison; the keys are copied beside the pointers and sorted there. The
// comparisons are those of before_by_appliance, so std::sort moves the rows
// exactly as it would move the pointers.
void sort_by_appliance(SessionRecord** rows, std::size_t count) {
  struct Keyed {
    std::uint32_t appliance_domain_id;
    std::uint32_t appliance_id;
    std::uint32_t start_time;
    SessionRecord* row;
  };
  std::unique_ptr<Keyed[]> keyed(new (std::nothrow) Keyed[count]);
  if (keyed == nullptr) {
    std::sort(rows, rows + count, before_by_appliance);
    return;
  }
  for (std::size_t i = 0; i < count; ++i)
    keyed[i] = {rows[i]->appliance_domain_id, rows[i]->appliance_id, rows[i]->start_time, rows[i]};
  std::sort(keyed.get(), keyed.get() + count, [](const Keyed& a, const Keyed& b) {
    if (a.appliance_domain_id != b.appliance_domain_id)
      return a.appliance_domain_id < b.appliance_domain_id;
    if (a.appliance_id != b.appliance_id) return a.appliance_id < b.appliance_id;
    return a.start_time < b.start_time;
  });
  for (std::size_t i = 0; i < count; ++i) rows[i] = keyed[i].row;
}

bool before_by_user_name(const SessionRecord* a, const SessionRecord* b) {
  return std::strcmp(name_of(a->user_id), name_of(b->user_id)) < 0;
}

// Two appliances may share a name (or both have none); the id between the
// appliance name and the agent name keeps each appliance's rows together
// and the order strict and weak.
bool before_by_appliance_and_agent_name(const SessionRecord* a, const SessionRecord* b) {
  if (a->appliance_id != b->appliance_id) {
    const int by_name = std::strcmp(name_of(a->appliance_id), name_of(b->appliance_id));
    if (by_name != 0) return by_name < 0;
    return a->appliance_id < b->appliance_id;
  }
  return std::strcmp(name_of(a->agent_id), name_of(b->agent_id)) < 0;
}

void clear_totals() { totals_record = TotalsRecord{}; }

// ":%02u" of a value below 100.
void put_two_digits(events::OutputBuffer& f, std::uint32_t value) {
  f.put(':');
  f.put(static_cast<char>('0' + value / 10 % 10));
  f.put(static_cast<char>('0' + value % 10));
}

// The start time shifted to the viewer's zone, as "%F %T".
void format_time(std::uint32_t start_time, char (&text)[32]) {
  static thread_local events::TimeText clock;  // rows are rendered on several threads
  const std::uint32_t shifted = start_time + static_cast<std::uint32_t>(base::run_settings.time_offset);
  const std::string_view formatted = clock.of(shifted);
  std::memcpy(text, formatted.data(), formatted.size());
  text[formatted.size()] = '\0';
}

// The agent columns of a tab-separated line: domain part, "\" and agent text
// and type suffix.
void print_agent_parts(events::OutputBuffer& f, const SessionRecord& row) {
  const bool other_domain = row.agent_domain_id != row.appliance_domain_id;
  const char* agent = name_of(row.agent_id);
  if (row.agent_id == row.appliance_id) agent = row.session_type == 1 ? "Connect All" : "";
  if (other_domain) {
    f.put(name_of(row.agent_domain_id));
    f.put('\\');
  }
  f.put(agent);
  f.put(type_suffix[type_index(row)]);
}

void print_tsv_lead(events::OutputBuffer& f, const SessionRecord& row, int mode, bool totals) {
  if (totals) {
    const bool plural = row.end_time > 1;
    f.put_format("\xff\x01Total%s\t%u%s%s", mode == 2 ? "\t" : "", row.end_time,
                 mode == 0 ? (plural ? " Sessions" : " Session") : "", mode == 0 ? "\t" : "");
    return;
  }
  const char* mark = (row.flags & flag_outside_filter) != 0 ? "*" : "";
  if (mode == 0) {
    char time_text[32];
    format_time(row.start_time, time_text);
    f.put(time_text);
    f.put('\t');
    f.put(mark);
    f.put(name_of(row.user_id));
    f.put('\t');
    print_agent_parts(f, row);
  } else if (mode == 1) {
    f.put(mark);
    f.put(name_of(row.user_id));
    f.put('\t');
    f.put_unsigned(row.end_time);
  } else {
    f.put(name_of(row.appliance_domain_id));
    f.put('\\');
    f.put(name_of(row.appliance_id));
    f.put('\t');
    print_agent_parts(f, row);
    f.put('\t');
    f.put_unsigned(row.end_time);
  }
}

void print_agent_cell(const SessionRecord& row) {
  if (row.agent_id == row.appliance_id) {
    events::out_buffer().put_format("<td>%s</td>", connect_all_cell[type_index(row)]);
  } else {
    const unsigned type = type_index(row);
    events::write_id_cell(name_of(row.agent_id), type == 0 ? nullptr : type_suffix[type],
                          row.agent_id);
  }
}

void print_empty_cell() { events::write_text("<td></td>"); }

// The name cells of an HTML row, in the columns of the header. An aggregate
// row fills the cells it knows (a user row its user and the user's domain,
// an agent row its domain, appliance and agent) and leaves the others empty.
void print_name_cells(const SessionRecord& row, int mode) {
  const std::uint32_t f = flags();
  if ((f & user_column) != 0) {
    if (mode == 2) {
      print_empty_cell();
    } else {
      events::write_id_cell(name_of(row.user_id), nullptr, row.user_id);
    }
  }
  if ((f & place_columns) != 0) {
    const std::uint32_t domain = mode == 1 ? row.user_domain_id : row.agent_domain_id;
    events::write_id_cell(name_of(domain), nullptr, domain);
    if (mode == 1) {
      print_empty_cell();
    } else {
      events::write_id_cell(name_of(row.appliance_id), nullptr, row.appliance_id);
    }
  }
  if (has_agent_column()) {
    if (mode == 1) {
      print_empty_cell();
    } else {
      print_agent_cell(row);
    }
  }
}

void print_html_lead(const SessionRecord& row, int mode, bool totals) {
  events::OutputBuffer& f = events::out_buffer();
  if (totals) {
    const int colspan = 1 + ((flags() & user_column) != 0 ? 1 : 0) +
                        ((flags() & place_columns) != 0 ? 2 : 0) + (has_agent_column() ? 1 : 0);
    f.put_format("<tr class=\"ui-widget-header\"><td colspan=%d align=left>Total</td>", colspan);
    return;
  }
  const char* row_class = (row.flags & flag_live) != 0              ? " class=\"up\""
                          : (row.flags & flag_outside_filter) != 0 ? " class=\"down\""
                                                                   : "";
  f.put("<tr");
  f.put(row_class);
  f.put('>');
  if (mode == 0) {
    char time_text[32];
    format_time(row.start_time, time_text);
    f.put("<td>");
    f.put(time_text);
    f.put("</td>");
  }
  print_name_cells(row, mode);
  if (mode != 0) {
    f.put("<td align=right>");
    f.put_unsigned(row.end_time);
    f.put("</td>");
  }
}

void print_section(std::uint32_t bit, SessionOrder order, int mode, std::int32_t& rows_printed) {
  if ((flags() & bit) == 0) return;
  SessionList list;
  if (collect_sessions(order, mode, list)) {
    clear_totals();
    for (std::size_t i = 0; i < list.count; ++i) print_session_row(*list.rows[i], mode, rows_printed);
    if (base::run_settings.activity_report && totals_record.end_time != 0)
      print_session_row(totals_record, mode, rows_printed);
  }
  events::write_text("\n");
}

bool prints(const SessionRecord& row, int mode);
void write_row_text(const SessionRecord& row, int mode, bool totals);
void add_to_totals(TotalsRecord& sum, const SessionRecord& row, int mode, bool totals);
void write_row(const SessionRecord& row, int mode, bool totals, std::int32_t& rows_printed);

// The line that opens an appliance's rows in the grouped report.
void write_appliance_heading(const SessionRecord& row) {
  events::out_buffer().put_format("\xff\x86\n\xff\x86%s\\%s:\n", name_of(row.appliance_domain_id),
                                  name_of(row.appliance_id));
}

// Tables of this many rows are rendered on several threads.
constexpr std::size_t parallel_rows = 8192;

// The order of the sessions section, for every way it is written: rows
// [first, end) of `rows` one after the other; with headings, a row that
// starts an appliance is preceded by the total of the appliance before it
// (`total(i)`, where there was one) and by its own heading. Rows without an
// appliance come first, under no heading, and count into the first total.
template <typename Total, typename Heading, typename Row>
void walk_session_rows(SessionRecord* const* rows, std::size_t first, std::size_t end,
                       bool headings, Total total, Heading heading, Row take_row) {
  for (std::size_t i = first; i < end; ++i) {
    SessionRecord& row = *rows[i];
    if (headings) {
      const std::uint32_t previous = i > 0 ? rows[i - 1]->appliance_id : 0;
      if (row.appliance_id != previous) {
        if (previous != 0) total(i);
        heading(row);
      }
    }
    take_row(row, i);
  }
}

// The rows of the sessions section, in segments that helpers render ahead
// and the calling thread writes in order; the appliances' totals are summed
// before, as the rows will print.
class SessionRows final : public events::SegmentRun {
 public:
  static constexpr std::size_t rows_each = 1024;
  struct Closing {
    std::size_t before;  // the row it precedes
    TotalsRecord totals;
  };
  SessionRows(SessionRecord* const* rows, std::size_t count, const Closing* closings,
              std::size_t closing_count, bool headings)
      : rows_(rows), count_(count), closings_(closings), closing_count_(closing_count),
        headings_(headings) {}
  [[nodiscard]] std::size_t segments() const { return (count_ + rows_each - 1) / rows_each; }
  std::size_t write_segment(std::size_t segment, std::int32_t* rows_printed) override {
    const std::size_t first = segment * rows_each;
    const std::size_t end = first + rows_each < count_ ? first + rows_each : count_;
    const Closing* closing = std::lower_bound(
        closings_, closings_ + closing_count_, first,
        [](const Closing& c, std::size_t row) { return c.before < row; });
    const Closing* const last = closings_ + closing_count_;
    std::size_t written = 0;
    const auto write = [&](const SessionRecord& row, bool totals) {
      if (rows_printed != nullptr) {
        write_row(row, 0, totals, *rows_printed);
      } else {
        write_row_text(row, 0, totals);
      }
      ++written;
    };
    walk_session_rows(
        rows_, first, end, headings_,
        [&](std::size_t i) {
          if (closing != last && closing->before == i) write((closing++)->totals, true);
        },
        write_appliance_heading,
        [&](const SessionRecord& row, std::size_t) {
          if (prints(row, 0)) write(row, false);
        });
    return written;
  }
  void write_head() override { print_session_header(0); }

 private:
  SessionRecord* const* rows_;
  std::size_t count_;
  const Closing* closings_;
  std::size_t closing_count_;
  bool headings_;
};

// The sessions section's rows, then their last total.
void print_session_rows(SessionRecord* const* rows, std::size_t count, bool headings,
                        std::int32_t& rows_printed) {
  clear_totals();
  const int threads = events::render_thread_count();
  std::unique_ptr<SessionRows::Closing[]> closings;
  std::size_t closing_count = 0;
  if (threads > 1 && count >= parallel_rows) {
    closings.reset(new (std::nothrow) SessionRows::Closing[count]);
  }
  if (closings == nullptr) {
    walk_session_rows(
        rows, 0, count, headings,
        [&](std::size_t) {
          print_session_row(totals_record, 0, rows_printed);
          clear_totals();
        },
        write_appliance_heading,
        [&](SessionRecord& row, std::size_t) { print_session_row(row, 0, rows_printed); });
  } else {
    // The totals as the rows one by one would sum them.
    constexpr std::size_t ahead = 8;
    walk_session_rows(
        rows, 0, count, headings,
        [&](std::size_t i) {
          closings[closing_count++] = {i, totals_record};
          clear_totals();
        },
        [](const SessionRecord&) {},
        [&](const SessionRecord& row, std::size_t i) {
          if (i + ahead < count) __builtin_prefetch(rows[i + ahead]);
          if (prints(row, 0)) add_to_totals(totals_record, row, 0, false);
        });
    SessionRows run(rows, count, closings.get(), closing_count, headings);
    events::write_segments(run, run.segments(), threads, rows_printed);
  }
  if (totals_record.end_time != 0) print_session_row(totals_record, 0, rows_printed);
}

// Sorted by appliance, each appliance under its heading and followed by its
// total.
void print_grouped_sessions(std::int32_t& rows_printed) {
  SessionList list;
  if (!collect_sessions(SessionOrder::by_appliance, 0, list)) return;
  print_session_rows(list.rows.get(), list.count, true, rows_printed);
}

// In the table's order.
void print_table_sessions(std::int32_t& rows_printed) {
  SessionList list;
  if (collect_sessions(SessionOrder::table, 0, list)) {
    print_session_rows(list.rows.get(), list.count, false, rows_printed);
    return;
  }
  clear_totals();
  for_each_in_table_order([&](SessionRecord& row) {
    if (is_of_kind(row, 0)) print_session_row(row, 0, rows_printed);
  });
  if (totals_record.end_time != 0) print_session_row(totals_record, 0, rows_printed);
}

}  // namespace

void print_activity_report(std::int32_t& rows_printed) {
  print_section(user_section, SessionOrder::by_user_name, 1, rows_printed);
  print_section(agent_section, SessionOrder::by_appliance_and_agent_name, 2, rows_printed);
  if ((flags() & session_section) != 0) {
    if (base::run_settings.activity_report) {
      print_grouped_sessions(rows_printed);
    } else {
      print_table_sessions(rows_printed);
    }
    events::write_text("\n");
  }
}

bool collect_sessions(SessionOrder order, int kind, SessionList& list) {
  const std::size_t limit = session_table.record_count;
  std::unique_ptr<SessionRecord*[]> rows(new (std::nothrow) SessionRecord*[limit + 1]);
  if (rows == nullptr) return false;
  std::size_t count = 0;
  for_each_in_table_order([&](SessionRecord& row) {
    if (count < limit && is_of_kind(row, kind)) rows[count++] = &row;
  });
  SessionRecord** first = rows.get();
  switch (order) {
    case SessionOrder::table:
      break;
    case SessionOrder::by_appliance:
      sort_by_appliance(first, count);
      break;
    case SessionOrder::by_user_name:
      std::sort(first, first + count, before_by_user_name);
      break;
    case SessionOrder::by_appliance_and_agent_name:
      std::sort(first, first + count, before_by_appliance_and_agent_name);
      break;
  }
  rows[count] = nullptr;
  list.rows = std::move(rows);
  list.count = count;
  return true;
}

namespace {

bool prints(const SessionRecord& row, int mode) {
  return (flags() & section_bit(mode)) != 0 && !(row.user_id == relay_user_id && row.bytes == 0);
}

std::uint32_t duration_of(const SessionRecord& row, int mode, bool totals) {
  return totals || mode != 0 ? row.start_time : row.end_time - row.start_time;
}

// A row's line or HTML row, as prints() lets it through; reads shared state
// only, so that rows are rendered on any thread.
void write_row_text(const SessionRecord& row, int mode, bool totals) {
  const std::uint32_t duration = duration_of(row, mode, totals);
  const std::uint32_t hours = duration / 3600;
  const std::uint32_t minutes = (duration / 60) % 60;
  const std::uint32_t seconds = duration % 60;
  char data[32];
  (void)amount_text(row.bytes, 0, data);
  std::uint32_t q = 0;
  char rate[32] = "0";
  if (row.bytes != 0 && duration != 0) {
    q = static_cast<std::uint32_t>((row.bytes + duration - 1) / duration);
    const std::uint32_t bits = 8 * q;  // wraps in 32 bits like the stored rate
    (void)amount_text(bits, 1, rate);
  }

  events::OutputBuffer& f = events::out_buffer();
  if (base::run_settings.activity_report) {
    print_tsv_lead(f, row, mode, totals);
    f.put('\t');
    f.put_unsigned(hours);
    put_two_digits(f, minutes);
    put_two_digits(f, seconds);
    f.put('\t');
    f.put(data);
    f.put('\t');
    f.put(rate);
    f.put('\n');
  } else {
    print_html_lead(row, mode, totals);
    f.put("<td align=right key=\"");
    f.put_unsigned(duration);
    f.put("\">");
    f.put_unsigned(hours);
    put_two_digits(f, minutes);
    put_two_digits(f, seconds);
    f.put("</td><td align=right key=\"");
    f.put_unsigned(row.bytes);
    f.put("\">");
    f.put(data);
    f.put("</td><td align=right key=\"");
    f.put_unsigned(q);
    f.put("\">");
    f.put(rate);
    f.put("</td></tr>\n");
  }
}

void add_to_totals(TotalsRecord& sum, const SessionRecord& row, int mode, bool totals) {
  if (row.agent_id == 0) return;
  sum.bytes += row.bytes;
  sum.start_time += duration_of(row, mode, totals);
  sum.end_time += mode == 0 ? 1 : row.end_time;
}

// A row as the output has it: the header before the first one of an HTML
// report, and `rows_printed` counting it.
void write_row(const SessionRecord& row, int mode, bool totals, std::int32_t& rows_printed) {
  if (!base::run_settings.activity_report && rows_printed == 0) print_session_header(mode);
  write_row_text(row, mode, totals);
  ++rows_printed;
}

}  // namespace

void print_session_row(SessionRecord& row, int mode, std::int32_t& rows_printed) {
  if (!prints(row, mode)) return;
  const bool totals = is_totals(row);
  write_row(row, mode, totals, rows_printed);
  add_to_totals(totals_record, row, mode, totals);
}

void print_session_header(int mode) {
  if (base::run_settings.activity_report) return;
  const char* const text_th = "<th sortas=\"text\">";
  const char* const numkey_th = "<th sortas=\"numkey\">";
  events::write_text("<thead><tr class=\"ui-widget-header\">");
  if (mode == 0) events::write_header_cell("<th sortas=\"date\">", "Connected", "</th>");
  if ((flags() & user_column) != 0)
    events::write_header_cell(text_th, events::column_label(events::Label::user), "</th>");
  if ((flags() & place_columns) != 0) {
    events::write_header_cell(text_th, events::column_label(events::Label::domain), "</th>");
    events::write_header_cell(text_th, "Appliance", "</th>");
  }
  if (has_agent_column()) events::write_header_cell(text_th, "Agent", "</th>");
  if (mode != 0) events::write_header_cell("<th sortas=\"numeric\">", "Sessions", "</th>");
  events::write_header_cell(numkey_th, "Duration", "</th>");
  events::write_header_cell(numkey_th, "Data", "</th>");
  events::write_header_cell(numkey_th, "Avg.", "</th>");
  events::write_text("</tr></thead><tbody>\n");
}

std::size_t amount_text(std::uint64_t value, int unit_set, char (&text)[32]) {
  static constexpr const char* units[2][4] = {{"", "KB", "MB", "GB"},
                                              {"bps", "kbps", "Mbps", "Gbps"}};
  int step = 3;
  std::uint64_t number = value >> 30;
  if (value <= 10239) {
    step = 0;
    number = value;
  } else if ((value >> 10) <= 10239) {
    step = 1;
    number = value >> 10;
  } else if ((value >> 20) <= 10239) {
    step = 2;
    number = value >> 20;
  }
  // "%u %s" of the number cut to 32 bits, without printf's cost per row.
  char* const digits_end =
      std::to_chars(text, text + 10, static_cast<std::uint32_t>(number)).ptr;
  auto length = static_cast<std::size_t>(digits_end - text);
  text[length++] = ' ';
  for (const char* unit = units[unit_set != 0 ? 1 : 0][step]; *unit != '\0'; ++unit)
    text[length++] = *unit;
  text[length] = '\0';
  return length;
}

std::string format_amount(std::uint64_t value, int unit_set) {
  char text[32];
  const std::size_t length = amount_text(value, unit_set, text);
  return std::string(text, length);
}

}  // namespace audit::sessions
