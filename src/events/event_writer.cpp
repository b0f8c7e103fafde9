#include "events/event_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/run_settings.h"
#include "events/html.h"
#include "events/time_text.h"
#include "sms/prefix_table.h"
#include "tables/key_table.h"
#include "tables/name_table.h"

namespace audit::events {

void (*forward_sink)(const ComposedEvent& composed, std::uint32_t time) = nullptr;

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
  if (composed.domain_id == app::run_settings.first_domain) return nullptr;
  if (record.domain == nullptr) return nullptr;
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
  return composed.object_id != 0 && tables::has_object_mark(record.object);
}

void write_table_header() {
  write_text("<thead><tr class=\"ui-widget-header\">");
  write_header_cell("<th sortas=\"date\">", column_label(Label::time), "</th>");
  if (app::run_settings.domain_filter != nullptr) {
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

void emit_event(log::EventRecord& record) {
  ComposedEvent composed;
  if (!compose_event(record, composed)) return;
  const app::RunSettings& settings = app::run_settings;
  if (settings.forwarding) {
    if (forward_sink != nullptr) forward_sink(composed, record.time);
  } else if (settings.sms_report_mode) {
    write_tsv_line(record, composed);
  } else if (settings.mobile != 0) {
    write_mobile_item(record, composed);
  } else {
    write_table_row(record, composed);
  }
}

namespace {

// The row's cells, without its count and the header before the first row.
void write_table_row_cells(const log::EventRecord& record, const ComposedEvent& composed) {
  OutputBuffer& b = out_buffer();
  b.put("<tr><td>");
  b.put(row_time.of(record.time));
  b.put("</td>");

  if (app::run_settings.domain_filter != nullptr) {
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

  write_id_cell(composed.info_text, nullptr, composed.info_id, false);
  b.put("</tr>\n");
}

// Part of a run of rows, rendered by one thread into its text.
struct RowPart {
  log::EventRecord* records;
  std::size_t count;
  std::string text;
  std::size_t rows = 0;
};

void render_part(RowPart& part) {
  OutputBuffer& b = out_buffer();
  // Rows run to about 200 bytes; room for them saves copying as it grows.
  part.text.reserve(part.count * 256);
  b.set_sink(&part.text);
  for (std::size_t i = 0; i < part.count; ++i) {
    ComposedEvent composed;
    if (!compose_event(part.records[i], composed)) continue;
    ++part.rows;
    write_table_row_cells(part.records[i], composed);
  }
  b.set_sink(nullptr);
}

void* render_part_thread(void* part) {
  render_part(*static_cast<RowPart*>(part));
  return nullptr;
}

int render_threads = 0;
// A run shorter than this is not worth the threads.
constexpr std::size_t parallel_rows = 4096;

int threads_to_use() {
  if (render_threads > 0) return render_threads;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cores >= 4 ? 4 : (cores > 1 ? static_cast<int>(cores) : 1);
}

// The rows of a long run, rendered in parts at once; the header and the row
// count are settled here, in the order emit_event would have.
void emit_rows_in_parallel(log::EventRecord* records, std::size_t count, int threads) {
  std::vector<RowPart> parts;
  parts.reserve(static_cast<std::size_t>(threads));
  const std::size_t share = (count + static_cast<std::size_t>(threads) - 1) / threads;
  for (std::size_t from = 0; from < count; from += share)
    parts.push_back({records + from, count - from < share ? count - from : share, {}});
  std::vector<pthread_t> started(parts.size());
  std::vector<bool> running(parts.size(), false);
  // The calling thread renders the first part itself; a part whose thread
  // cannot be started is rendered here too.
  for (std::size_t i = 1; i < parts.size(); ++i)
    running[i] = ::pthread_create(&started[i], nullptr, render_part_thread, &parts[i]) == 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 || !running[i]) render_part(parts[i]);
  }
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (running[i]) ::pthread_join(started[i], nullptr);
  }
  OutputBuffer& b = out_buffer();
  for (const RowPart& part : parts) {
    if (part.rows == 0) continue;
    if (app::run_settings.rows_printed == 0) write_table_header();
    app::run_settings.rows_printed += static_cast<std::int32_t>(part.rows);
    b.put(part.text);
  }
}

}  // namespace

void set_render_threads(int threads) { render_threads = threads > 0 ? threads : 0; }

void emit_events(log::EventRecord* records, std::size_t count) {
  const app::RunSettings& settings = app::run_settings;
  const bool table_rows = !settings.forwarding && !settings.sms_report_mode && settings.mobile == 0;
  const int threads = threads_to_use();
  if (table_rows && threads > 1 && count >= parallel_rows) {
    emit_rows_in_parallel(records, count, threads);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) emit_event(records[i]);
}

void write_table_row(const log::EventRecord& record, const ComposedEvent& composed) {
  if (app::run_settings.rows_printed++ == 0) write_table_header();
  write_table_row_cells(record, composed);
}

void write_mobile_item(const log::EventRecord& record, const ComposedEvent& composed) {
  OutputBuffer& b = out_buffer();
  b.put("<li>");
  b.put(row_time.of(record.time));

  if (app::run_settings.domain_filter != nullptr) {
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
  const char* object =
      composed.object_id == composed.user_id ? "" : tables::name_of(composed.object_id);
  const std::string_view time = row_time.of(record.time);
  out_buffer().put_format("%.*s\t%s%s\t%s\t%s\t%u\t%s\n", static_cast<int>(time.size()),
               time.data(), composed.user_text,
               composed.user_suffix != nullptr ? composed.user_suffix : "",
               composed.event_name, object, sms::country_of(composed.info_text),
               composed.info_text);
}

}  // namespace audit::events
