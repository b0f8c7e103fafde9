#include "events/event_writer.h"

#include <array>
#include <cstdio>
#include <string>

#include "base/run_settings.h"
#include "events/html.h"
#include "events/parallel_render.h"
#include "events/time_text.h"
#include "sms/prefix_table.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace audit::events {

namespace {

constexpr std::string_view blank_cell = "<td>&nbsp;</td>";
constexpr std::string_view bullet_cell = "<td align=center>&bull;</td>";
constexpr std::string_view mobile_bullet = " - &bull; ";

// One clock text for every form of the list (each rendering thread its own).
thread_local TimeText row_time;

// The domain's name for the domain column, or null where the column stays
// blank: the first selected domain (or, with none named, domain 0), no
// domain entry, or a domain id without a name.
const char* domain_name(const log::EventRecord& record, const ComposedEvent& composed) {
  // Composing leaves domain_id at 0 for a record without a domain, so with first_domain 0 such a
  // record ends here.
  if (composed.domain_id == base::run_settings.first_domain) return nullptr;
  if (record.domain == nullptr) return nullptr;
  // Looks up the record's own id because expanding a template may have zeroed composed.domain_id.
  // The name of a selected domain can then still appear, in a cell without an id.
  const tables::NameEntry* name = tables::find_name(record.domain->id);
  return name != nullptr ? name->text() : nullptr;
}

// For a selected object the object column shows who it dealt with: a real,
// unselected peer that has a name. Null for the bullet.
const tables::NameEntry* selected_object_peer(const log::EventRecord& record) {
  const tables::NameEntry* peer = record.peer;
  if (peer == nullptr || peer->id == 0 || tables::has_object_mark(peer)) return nullptr;
  return tables::find_name(peer->id);
}

bool object_is_selected(const log::EventRecord& record, const ComposedEvent& composed) {
  // object_id is 0 when the record has no object, so the first test also keeps a null object away
  // from has_object_mark.
  return composed.object_id != 0 && tables::has_object_mark(record.object);
}

void write_table_header() {
  write_text("<thead><tr class=\"ui-widget-header\">");
  write_header_cell("<th sortas=\"date\">", column_label(Label::time), "</th>");
  // The domain cell of each row hangs on this same test; if the two differed, headings and cells
  // would no longer line up.
  if (base::run_settings.domain_filter != nullptr) {
    write_header_cell("<th sortas=\"domain\">", column_label(Label::domain), "</th>");
  }
  write_header_cell("<th sortas=\"text\">", column_label(Label::user), "</th>");
  write_header_cell("<th sortas=\"text\">", column_label(Label::event), "</th>");
  write_header_cell("<th sortas=\"text\">", column_label(Label::object), "</th>");
  write_header_cell("<th sortas=\"text\">", column_label(Label::info),
                    "</th></tr></thead><tbody>\n");
}

bool emphasised(const ComposedEvent& composed) {
  return composed.entry != nullptr && composed.entry->emphasis != 0;
}

}  // namespace

void emit_event(log::EventRecord& record, std::int32_t& rows_printed) {
  ComposedEvent composed;
  if (!compose_event(record, composed)) return;
  const base::RunSettings& settings = base::run_settings;
  if (settings.sms_report_mode) {
    write_tsv_line(record, composed);
  } else if (settings.mobile != 0) {
    write_mobile_item(record, composed);
  } else {
    write_table_row(record, composed, rows_printed);
  }
}

namespace {

// The row's cells, without its count and the header before the first row.
void write_table_row_cells(const log::EventRecord& record, const ComposedEvent& composed) {
  OutputBuffer& b = out_buffer();
  b.put("<tr><td>");
  b.put(row_time.of(record.time));
  b.put("</td>");

  if (base::run_settings.domain_filter != nullptr) {
    const char* domain = domain_name(record, composed);
    if (domain == nullptr) {
      b.put(blank_cell);
    } else {
      write_id_cell(domain, nullptr, composed.domain_id, false);
    }
  }

  write_id_cell(composed.user_text, composed.user_suffix, composed.user_id, false);

  if (emphasised(composed)) {
    write_header_cell("<td><b>", composed.event_name, "</b></td>");
  } else {
    write_cell(composed.event_name, false);
  }

  if (object_is_selected(record, composed)) {
    const tables::NameEntry* peer = selected_object_peer(record);
    if (peer != nullptr) {
      write_id_cell(peer->text(), nullptr, peer->id, false);
    } else {
      b.put(bullet_cell);
    }
  } else {
    write_id_cell(tables::name_of(composed.object_id), nullptr, composed.object_id, false);
  }

  // Expanding a template may have zeroed info_id or replaced it with the domain's id, so this need
  // not be the peer's id.
  write_id_cell(composed.info_text, nullptr, composed.info_id, false);
  b.put("</tr>\n");
}

// A run shorter than this is not worth the threads.
constexpr std::size_t parallel_rows = 4096;

// The table rows of a long run in segments of rows, which helpers compose
// and render ahead while the calling thread writes them in order.
class TableRowSegments final : public SegmentRun {
 public:
  static constexpr std::size_t rows_each = 1024;
  TableRowSegments(log::EventRecord* records, std::size_t count) : records_(records), count_(count) {}
  [[nodiscard]] std::size_t segments() const { return (count_ + rows_each - 1) / rows_each; }
  std::size_t write_segment(std::size_t segment, std::int32_t* rows_printed) override {
    // Each thread composes in a place of its own.
    static thread_local ComposedEvent composed;
    std::size_t rows = 0;
    const std::size_t end = (segment + 1) * rows_each < count_ ? (segment + 1) * rows_each : count_;
    for (std::size_t row = segment * rows_each; row < end; ++row) {
      if (!compose_event(records_[row], composed)) continue;
      if (rows_printed != nullptr) {
        write_table_row(records_[row], composed, *rows_printed);
      } else {
        write_table_row_cells(records_[row], composed);
      }
      ++rows;
    }
    return rows;
  }
  void write_head() override { write_table_header(); }

 private:
  // Borrowed from the caller and cut in place while composing; the array must outlive the run.
  log::EventRecord* records_;
  std::size_t count_;
};

}  // namespace

void emit_events(log::EventRecord* records, std::size_t count, std::int32_t& rows_printed) {
  const base::RunSettings& settings = base::run_settings;
  const bool table_rows = !settings.sms_report_mode && settings.mobile == 0;
  const int threads = render_thread_count();
  if (table_rows && threads > 1 && count >= parallel_rows) {
    TableRowSegments run(records, count);
    write_segments(run, run.segments(), threads, rows_printed);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) emit_event(records[i], rows_printed);
}

void write_table_row(const log::EventRecord& record, const ComposedEvent& composed,
                     std::int32_t& rows_printed) {
  if (rows_printed++ == 0) write_table_header();
  write_table_row_cells(record, composed);
}

// Passes true to the cell helpers throughout, so the item keeps its form whatever the settings
// say. In that form the helpers ignore the ids handed to them.
void write_mobile_item(const log::EventRecord& record, const ComposedEvent& composed) {
  OutputBuffer& b = out_buffer();
  b.put("<li>");
  b.put(row_time.of(record.time));

  if (base::run_settings.domain_filter != nullptr) {
    const char* domain = domain_name(record, composed);
    if (domain == nullptr) {
      b.put(" - ");
    } else {
      write_id_cell(domain, nullptr, composed.domain_id, true);
    }
  }

  write_id_cell(composed.user_text, composed.user_suffix, composed.user_id, true);

  if (emphasised(composed)) {
    write_header_cell("- <b>", composed.event_name, "</b>");
  } else {
    write_cell(composed.event_name, true);
  }

  if (object_is_selected(record, composed)) {
    const tables::NameEntry* peer = selected_object_peer(record);
    if (peer != nullptr) {
      write_id_cell(peer->text(), nullptr, peer->id, true);
    } else {
      b.put(mobile_bullet);
    }
  } else {
    write_id_cell(tables::name_of(composed.object_id), nullptr, composed.object_id, true);
  }

  write_id_cell(composed.info_text, nullptr, composed.info_id, true);
  b.put("</li>\n");
}

void write_tsv_line(const log::EventRecord& record, const ComposedEvent& composed) {
  // The object column stays empty when object and user are the same entry, say both id 57, and
  // also when both ids are 0.
  const char* object =
      composed.object_id == composed.user_id ? "" : tables::name_of(composed.object_id);
  const std::string_view time = row_time.of(record.time);
  // The time is a view with its own length, hence the precision argument. Texts go out unescaped
  // here, and the country is derived from the information text, which is read as the destination
  // number.
  out_buffer().put_format("%.*s\t%s%s\t%s\t%s\t%u\t%s\n", static_cast<int>(time.size()),
               time.data(), composed.user_text,
               composed.user_suffix != nullptr ? composed.user_suffix : "",
               composed.event_name, object, sms::country_of(composed.info_text),
               composed.info_text);
}

}  // namespace audit::events
