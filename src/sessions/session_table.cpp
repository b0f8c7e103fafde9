#include "sessions/session_table.h"

#include <new>

#include "app/run_settings.h"

namespace audit::sessions {

SessionTable session_table;
TotalsRecord totals_record;

namespace {

constexpr std::uint32_t chain_mask = 0x3fff;
constexpr std::uint32_t user_section = 0x02;
constexpr std::uint32_t agent_section = 0x04;

bool is_aggregate(const SessionRecord& record) {
  return record.user_id == aggregate_id || record.agent_id == aggregate_id;
}

std::uint32_t chain_of(const SessionRecord& record) {
  const std::uint32_t key =
      record.session_id != 0 ? record.session_id : record.user_id ^ record.agent_id;
  return key & chain_mask;
}

void fold(SessionRecord& row, const SessionRecord& record) {
  row.flags |= record.flags & flag_outside_filter;
  row.bytes += record.bytes;
  row.start_time += record.end_time - record.start_time;
  row.end_time += 1;
}

// The byte count of an UPDATE, END_IDLE or END: a missing field keeps it.
void take_bytes(SessionRecord& record, const log::SessionFields& fields) {
  if (fields.bytes_state == log::FieldState::present) {
    record.bytes = fields.bytes;
  } else if (fields.bytes_state == log::FieldState::empty) {
    record.bytes = 0;
  }
}

void open_session(const log::SessionFields& fields) {
  close_open_session(fields.session_id);
  std::uint32_t type = fields.session_type;
  if (fields.session_type_state == log::FieldState::missing) type = 1;
  if (fields.session_type_state == log::FieldState::empty) type = 0;
  SessionRecord* record =
      new_session(fields.user_id, fields.user_domain_id, fields.agent_id, fields.agent_domain_id,
                  fields.appliance_id, fields.appliance_domain_id, fields.session_id, type);
  if (record == nullptr) return;
  const std::uint32_t filter = app::run_settings.activity_filter;
  if (filter != 0 && fields.filter_domain != filter) record->flags |= flag_outside_filter;
  record->start_time = fields.time;
  record->end_time = fields.time;
  if (fields.kind == log::RecordKind::RUNNING) {
    record->start_time = fields.start_time;
    record->bytes = fields.bytes;
  }
}

// The open session an UPDATE, END_IDLE or END refers to, or null.
SessionRecord* open_record(std::uint32_t session_id) {
  SessionRecord* record = find_session(session_id);
  if (record == nullptr || (record->flags & flag_closed) != 0) return nullptr;
  return record;
}

void update_session(const log::SessionFields& fields) {
  SessionRecord* record = open_record(fields.session_id);
  if (record == nullptr) return;
  record->end_time = fields.time;
  if (fields.reading_extra && !fields.live_marker) {
    record->flags |= flag_live;
  } else {
    record->flags &= static_cast<std::uint8_t>(~flag_live);
  }
  take_bytes(*record, fields);
}

void end_session(const log::SessionFields& fields) {
  SessionRecord* record = open_record(fields.session_id);
  if (record == nullptr) return;
  record->end_time = fields.time;
  take_bytes(*record, fields);
  if (fields.kind == log::RecordKind::END_IDLE &&
      fields.idle_seconds_state == log::FieldState::present && fields.idle_seconds != 0) {
    // The idle time is taken off, but a session never ends before it began;
    // more idle seconds than the time itself would wrap to a far future end.
    record->end_time = fields.time - fields.idle_seconds;
    if (fields.idle_seconds > fields.time || record->end_time < record->start_time)
      record->end_time = record->start_time;
  }
  close_session(*record);
}

void free_chain(SessionRecord* record) {
  while (record != nullptr) {
    SessionRecord* next = record->link;
    delete record;
    record = next;
  }
}

}  // namespace

SessionRecord* new_session(std::uint32_t user_id, std::uint32_t user_domain_id,
                           std::uint32_t agent_id, std::uint32_t agent_domain_id,
                           std::uint32_t appliance_id, std::uint32_t appliance_domain_id,
                           std::uint32_t session_id, std::uint32_t session_type) {
  SessionRecord* record = session_table.free_list;
  if (record != nullptr) {
    session_table.free_list = record->link;
  } else {
    record = new (std::nothrow) SessionRecord;
    if (record == nullptr) return nullptr;
  }
  *record = SessionRecord{};
  record->session_id = session_id;
  record->user_id = user_id;
  record->agent_id = agent_id;
  record->user_domain_id = user_domain_id;
  record->agent_domain_id = agent_domain_id;
  record->appliance_id = appliance_id;
  record->appliance_domain_id = appliance_domain_id;
  record->session_type = static_cast<std::uint8_t>(session_type > 7 ? 7 : session_type);
  SessionRecord*& head = session_table.chains[chain_of(*record)];
  record->link = head;
  head = record;
  ++session_table.record_count;
  return record;
}

SessionRecord* find_session(std::uint32_t session_id) {
  // Aggregate rows and swept sessions carry session id 0 too; an aggregate
  // row is never a session, so a record with an empty id must not reach it.
  for (SessionRecord* record = session_table.chains[session_id & chain_mask]; record != nullptr;
       record = record->link) {
    if (record->session_id == session_id && !is_aggregate(*record)) return record;
  }
  return nullptr;
}

void close_session(SessionRecord& record) {
  const std::uint32_t flags = app::run_settings.report_flags;
  if ((flags & user_section) != 0) {
    SessionRecord* row = session_table.chains[(record.user_id ^ aggregate_id) & chain_mask];
    while (row != nullptr && !(row->user_id == record.user_id && row->agent_id == aggregate_id))
      row = row->link;
    if (row == nullptr)
      row = new_session(record.user_id, record.user_domain_id, aggregate_id, 0, 0, 0, 0,
                        record.session_type);
    if (row != nullptr) fold(*row, record);
  }
  if ((flags & agent_section) != 0) {
    SessionRecord* row = session_table.chains[(record.agent_id ^ aggregate_id) & chain_mask];
    while (row != nullptr && !(row->user_id == aggregate_id && row->agent_id == record.agent_id))
      row = row->link;
    if (row == nullptr)
      row = new_session(aggregate_id, 0, record.agent_id, record.agent_domain_id,
                        record.appliance_id, record.appliance_domain_id, 0,
                        record.session_type);
    if (row != nullptr) fold(*row, record);
  }
  record.flags |= flag_closed;
}

void apply_session_record(const log::SessionFields& fields) {
  switch (fields.kind) {
    case log::RecordKind::END_ALL:
      sweep_sessions();
      break;
    case log::RecordKind::START:
    case log::RecordKind::RUNNING:
      open_session(fields);
      break;
    case log::RecordKind::UPDATE:
      update_session(fields);
      break;
    case log::RecordKind::END_IDLE:
    case log::RecordKind::END:
      end_session(fields);
      break;
  }
}

void close_open_session(std::uint32_t session_id) {
  SessionRecord* record = open_record(session_id);
  if (record != nullptr) close_session(*record);
}

void sweep_sessions() {
  for (SessionRecord* head : session_table.chains) {
    for (SessionRecord* record = head; record != nullptr; record = record->link) {
      if (record->session_id == 0) continue;
      if ((record->flags & flag_closed) == 0) close_session(*record);
      record->session_id = 0;
    }
  }
}

void recycle_sessions() {
  for (SessionRecord*& head : session_table.chains) {
    SessionRecord** place = &head;
    while (*place != nullptr) {
      SessionRecord* record = *place;
      if ((record->flags & flag_closed) == 0) {
        place = &record->link;
        continue;
      }
      *place = record->link;
      record->link = session_table.free_list;
      session_table.free_list = record;
      --session_table.record_count;
    }
  }
}

std::uint32_t record_count() { return session_table.record_count; }

void clear_sessions() {
  for (SessionRecord*& head : session_table.chains) {
    free_chain(head);
    head = nullptr;
  }
  free_chain(session_table.free_list);
  session_table.free_list = nullptr;
  session_table.record_count = 0;
  totals_record = TotalsRecord{};
}

}  // namespace audit::sessions
