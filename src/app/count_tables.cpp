#include "app/count_tables.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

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

// The head of a count table, once per run, before its first row. The domain
// column (always the first) is left out when the request has no domain
// argument.
template <std::size_t N>
void write_head_once(const Column (&columns)[N]) {
  if (run_settings.rows_printed != 0) return;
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

// The key table's entry for `id` without making one (the object cell must
// not add entries while the table is walked).
const NameEntry* find_key(std::uint32_t id) {
  for (const NameEntry* e = tables::key_table.chains[id & tables::chain_mask]; e != nullptr;
       e = e->next) {
    if (e->id == id) return e;
  }
  return nullptr;
}

bool is_selected_object(std::uint32_t id) { return tables::has_object_mark(find_key(id)); }

// For a selected object the cell names the peer instead, when the peer is
// named and not a selected object itself; otherwise it shows a bullet.
void write_object_cell(std::uint32_t object, std::uint32_t peer) {
  if (run_settings.selected_objects == 0 || !is_selected_object(object)) {
    write_name_cell(object);
    return;
  }
  if (peer != 0 && !is_selected_object(peer)) {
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

// A stretch of the table's walk: chains first to last, from `start` in the
// first (its head when null) to `stop` in the last (its end when null).
struct Piece {
  std::uint32_t first;
  std::uint32_t last;
  const NameEntry* start;
  const NameEntry* stop;
};

// The walk cut into pieces of about chain_piece entries, in its order: short
// chains together, long ones at their marks; none when memory ran out or a
// mark is missing.
class WalkPlan {
 public:
  bool make() {
    if (!tables::chain_marks_complete()) return false;
    // A piece a group of short chains, and a long chain's marks and one more.
    pieces_.reset(new (std::nothrow) Piece[tables::chain_count + tables::key_entries() / tables::chain_piece]);
    if (pieces_ == nullptr) return false;
    Piece group{};
    std::size_t grouped = 0;
    const auto close_group = [&] {
      if (grouped > 0) pieces_[count_++] = group;
      grouped = 0;
    };
    for (std::uint32_t c = 0; c < tables::chain_count; ++c) {
      const std::uint32_t length = tables::chain_length(c);
      if (length == 0) continue;
      if (length < 2 * tables::chain_piece) {
        if (grouped == 0) group = {c, c, nullptr, nullptr};
        group.last = c;
        grouped += length;
        if (grouped >= tables::chain_piece) close_group();
        continue;
      }
      close_group();
      // From the head to the highest mark, then from each mark to the one
      // below it, the last from mark 1 to the end.
      const NameEntry* start = nullptr;
      for (std::uint32_t m = tables::top_mark(c); m != 0; m = tables::chain_mark(m).below) {
        const NameEntry* stop = tables::chain_mark(m).entry;
        if (stop != tables::key_table.chains[c] || start != nullptr) pieces_[count_++] = {c, c, start, stop};
        start = stop;
      }
      pieces_[count_++] = {c, c, start, nullptr};
    }
    close_group();
    return true;
  }
  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] const Piece& operator[](std::size_t i) const { return pieces_[i]; }

 private:
  std::unique_ptr<Piece[]> pieces_;
  std::size_t count_ = 0;
};

// The rows of a count table: the entries `select` takes, in chain order, each
// written by `cells` (which only reads the tables). Long tables are walked in
// pieces on several threads and written in their order: the bytes are those
// of one walk.
template <std::size_t N, typename Select, typename Cells>
class ChainWalk final : public events::SegmentRun {
 public:
  ChainWalk(const Column (&columns)[N], Select select, Cells cells)
      : columns_(columns), select_(select), cells_(cells) {}
  void set_plan(const WalkPlan* plan) { plan_ = plan; }
  std::size_t write_segment(std::size_t segment, bool as_output) override {
    const Piece whole{0, tables::chain_count - 1, nullptr, nullptr};
    const Piece& piece = plan_ != nullptr ? (*plan_)[segment] : whole;
    std::size_t rows = 0;
    for (std::uint32_t chain = piece.first; chain <= piece.last; ++chain) {
      const NameEntry* e = chain == piece.first && piece.start != nullptr
                               ? piece.start
                               : tables::key_table.chains[chain];
      const NameEntry* stop = chain == piece.last ? piece.stop : nullptr;
      for (; e != stop; e = e->next) {
        if (!select_(*e)) continue;
        if (as_output) {
          write_head_once(columns_);
          ++run_settings.rows_printed;
        }
        cells_(*e);
        ++rows;
      }
    }
    return rows;
  }
  void write_head() override { write_head_once(columns_); }

 private:
  const Column (&columns_)[N];
  Select select_;
  Cells cells_;
  const WalkPlan* plan_ = nullptr;
};

template <std::size_t N, typename Select, typename Cells>
void write_table(const Column (&columns)[N], Select select, Cells cells) {
  // Below this many entries the threads cost more than they save.
  constexpr std::size_t parallel_entries = 8192;
  ChainWalk<N, Select, Cells> walk(columns, select, cells);
  const int threads = events::render_thread_count();
  WalkPlan plan;
  if (threads > 1 && tables::key_entries() >= parallel_entries && plan.make()) {
    walk.set_plan(&plan);
    events::write_segments(walk, plan.count(), threads);
  } else {
    (void)walk.write_segment(0, true);
  }
}

}  // namespace

void print_domain_sms_table() {
  static constexpr Column columns[] = {{sort_domain, Label::domain},
                                       {sort_numeric, Label::smscnt}};
  run_settings.domain_filter = "";
  write_table(columns, [](const NameEntry& e) { return e.count != 0; },
              [](const NameEntry& e) {
                open_row(e.id);
                write_count_cell("<td align=right>", e.count);
              });
}

void print_number_sms_table() {
  static constexpr Column columns[] = {{sort_domain, Label::domain},
                                       {sort_text, Label::user},
                                       {sort_numeric, Label::mobile},
                                       {sort_numeric, Label::smscnt}};
  write_table(columns, [](const NameEntry& e) { return e.total_length >= 8; },
              [](const NameEntry& e) {
                open_row(tables::key_word(&e, 0));
                write_name_cell(tables::key_word(&e, 1));
                events::write_cell(e.text());
                write_count_cell("<td align=right>", e.count);
              });
}

void print_summary_table() {
  static constexpr Column columns[] = {{sort_domain, Label::domain},
                                       {sort_text, Label::user},
                                       {sort_text, Label::event},
                                       {sort_text, Label::object},
                                       {sort_numeric, Label::count}};
  write_table(
      columns, [](const NameEntry& e) { return e.total_length >= 20; },
      [](const NameEntry& e) {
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
        write_object_cell(object, peer);
        write_count_cell("<td>", e.count);
      });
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
