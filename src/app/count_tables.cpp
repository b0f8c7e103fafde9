#include "app/count_tables.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/run_settings.h"
#include "events/catalogue.h"
#include "events/html.h"
#include "events/parallel_render.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace audit::app {

using base::run_settings;

namespace {

using events::Label;
using tables::NameEntry;

struct Column {
  const char* open;
  Label label;
};

constexpr const char* sort_domain = "<th sortas=\"domain\">";
constexpr const char* sort_text = "<th sortas=\"text\">";
constexpr const char* sort_numeric = "<th sortas=\"numeric\">";

// The head of a count table, before its first row of the run. The domain
// column (always the first) is left out when the request has no domain
// argument.
template <std::size_t N>
void write_head(const Column (&columns)[N]) {
  events::write_text("<thead><tr class=\"ui-widget-header\">");
  const std::size_t first = run_settings.domain_filter != nullptr ? 0 : 1;
  for (std::size_t i = first; i < N; ++i) {
    events::write_header_cell(columns[i].open, events::column_label(columns[i].label),
                              i + 1 == N ? "</th></tr></thead><tbody>\n" : "</th>");
  }
}

// Opens a row and writes its domain cell (the row is counted by its writer).
void open_row(std::uint32_t domain) {
  events::write_text("<tr>");
  if (run_settings.domain_filter == nullptr) return;
  if (domain == run_settings.first_domain) {
    events::write_text(run_settings.mobile != 0 ? " - " : "<td>&nbsp;</td>");
  } else {
    events::write_id_cell(tables::name_of(domain), nullptr, domain);
  }
}

void write_name_cell(std::uint32_t id) { events::write_id_cell(tables::name_of(id), nullptr, id); }

// The walk's lookups make no entry (the object cell must not add entries
// while the table is walked) and read on any thread.
bool is_selected_object(const tables::KeyWalk& walk, std::uint32_t id) {
  return tables::has_object_mark(walk.find(id));
}

// For a selected object the cell names the peer instead, when the peer is
// named and not a selected object itself; otherwise it shows a bullet.
void write_object_cell(const tables::KeyWalk& walk, std::uint32_t object, std::uint32_t peer) {
  if (run_settings.selected_objects == 0 || !is_selected_object(walk, object)) {
    write_name_cell(object);
    return;
  }
  if (peer != 0 && !is_selected_object(walk, peer)) {
    const char* name = tables::name_of(peer);
    if (name[0] != '\0') {
      events::write_id_cell(name, nullptr, peer);
      return;
    }
  }
  events::write_text("<td align=center>&bull;</td>");
}

// The count cell that ends every row.
void write_count_cell(std::string_view open, std::int32_t count) {
  events::OutputBuffer& b = events::out_buffer();
  b.put(open);
  b.put_signed(count);
  b.put("</td></tr>\n");
}

// The rows of a count table: the entries `select` takes, in the key table's
// order, each written by `cells` (which only reads the tables, and looks
// entries up through the walk). Long tables
// are walked in pieces on several threads and written in their order: the
// bytes are those of one walk.
template <std::size_t N, typename Select, typename Cells>
class TableRows final : public events::SegmentRun {
 public:
  TableRows(const Column (&columns)[N], const tables::KeyWalk& walk, Select select, Cells cells)
      : columns_(columns), walk_(walk), select_(select), cells_(cells) {}
  std::size_t write_segment(std::size_t segment, std::int32_t* rows_printed) override {
    std::size_t rows = 0;
    walk_.visit(segment, [&](const NameEntry& e) {
      if (!select_(e)) return;
      if (rows_printed != nullptr && (*rows_printed)++ == 0) app::write_head(columns_);
      cells_(e, walk_);
      ++rows;
    });
    return rows;
  }
  void write_head() override { app::write_head(columns_); }

 private:
  const Column (&columns_)[N];
  const tables::KeyWalk& walk_;
  Select select_;
  Cells cells_;
};

template <std::size_t N, typename Select, typename Cells>
void write_table(const Column (&columns)[N], Select select, Cells cells, std::int32_t& rows_printed) {
  // Below this many entries the threads cost more than they save.
  constexpr std::size_t parallel_entries = 8192;
  tables::KeyWalk walk = tables::key_table.walk();
  TableRows<N, Select, Cells> rows(columns, walk, select, cells);
  // The main thread mostly copies out what the helpers rendered: a helper a
  // core (on two cores one helper left a core idle, and the table took as
  // long as on one).
  const int cores = events::render_thread_count();
  const int threads = cores > 1 ? cores + 1 : 1;
  if (threads > 1 && tables::key_table.entries() >= parallel_entries && tables::key_table.cut(walk)) {
    events::write_segments(rows, walk.pieces(), threads, rows_printed);
  } else {
    (void)rows.write_segment(0, &rows_printed);
  }
}

}  // namespace

void print_domain_sms_table(std::int32_t& rows_printed) {
  static constexpr Column columns[] = {{sort_domain, Label::domain},
                                       {sort_numeric, Label::smscnt}};
  run_settings.domain_filter = "";
  write_table(columns, [](const NameEntry& e) { return e.count != 0; },
              [](const NameEntry& e, const tables::KeyWalk&) {
                open_row(e.id);
                write_count_cell("<td align=right>", e.count);
              },
              rows_printed);
}

void print_number_sms_table(std::int32_t& rows_printed) {
  static constexpr Column columns[] = {{sort_domain, Label::domain},
                                       {sort_text, Label::user},
                                       {sort_numeric, Label::mobile},
                                       {sort_numeric, Label::smscnt}};
  write_table(columns, [](const NameEntry& e) { return e.total_length >= 8; },
              [](const NameEntry& e, const tables::KeyWalk&) {
                open_row(tables::key_word(&e, 0));
                write_name_cell(tables::key_word(&e, 1));
                events::write_cell(e.text());
                write_count_cell("<td align=right>", e.count);
              },
              rows_printed);
}

void print_summary_table(std::int32_t& rows_printed) {
  static constexpr Column columns[] = {{sort_domain, Label::domain},
                                       {sort_text, Label::user},
                                       {sort_text, Label::event},
                                       {sort_text, Label::object},
                                       {sort_numeric, Label::count}};
  write_table(
      columns, [](const NameEntry& e) { return e.total_length >= 20; },
      [](const NameEntry& e, const tables::KeyWalk& walk) {
        const std::uint32_t object = tables::key_word(&e, 1);
        const std::uint32_t peer = tables::key_word(&e, 2);
        const std::uint32_t user = tables::key_word(&e, 3);
        // Codes 1 and 2 without an object are counted as 51 and 52, which
        // the catalogue need not name: such rows get an empty event name.
        const events::EventText* event =
            events::catalogue_entry(static_cast<int>(tables::key_word(&e, 4)));
        open_row(tables::key_word(&e, 0));
        write_name_cell(user);
        events::write_cell(event != nullptr ? event->name : "");
        write_object_cell(walk, object, peer);
        write_count_cell("<td>", e.count);
      },
      rows_printed);
}

void print_sms_country_tsv() {
  events::OutputBuffer& f = events::out_buffer();
  // The SMS event lines of the scan come before this empty line.
  if ((run_settings.report_flags & 1) != 0) f.put('\n');
  if ((run_settings.report_flags & 2) == 0) return;
  for (int code = 1; code <= run_settings.highest_code; ++code) {
    const events::EventText* entry = events::catalogue_entry(code);
    if (entry == nullptr || entry->enabled == 0 || entry->sms_counts == nullptr) continue;
    const char* name = entry->name;
    if (std::strncmp(name, "Sent ", 5) == 0) name += 5;
    for (int country = 0; country < events::country_count; ++country) {
      const std::uint32_t counted = entry->sms_counts[country];
      if (counted != 0) {
        f.put_format("%s\t%u\t%u\n", name, static_cast<unsigned>(country),
                     static_cast<unsigned>(counted));
      }
    }
  }
  f.put('\n');
}

}  // namespace audit::app
