#include "sessions/session_table.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "base/large_blocks.h"
#include "base/run_settings.h"
#include "tables/open_index.h"

namespace audit::sessions {

SessionTable session_table;
TotalsRecord totals_record;
long index_puts_left = -1;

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

// A month of sessions kept for their rows makes chains of dozens of records,
// and every record of the log walked one. Three indexes beside the chains
// answer the lookups instead, each with the first match of the chain walk
// it replaces (the chain is ordered newest first).
// What a slot holds for a key whose last record left the chains: the index
// cannot take a slot back, and a key with no record must answer none.
SessionRecord no_record;

class RecordIndex {
 public:
  [[nodiscard]] SessionRecord* find(std::uint32_t key) const {
    const Slot* slot = slots_.find(spread(key), [key](const Slot& s) { return s.key == key; });
    return slot != nullptr && slot->record != &no_record ? slot->record : nullptr;
  }
  // `record` answers for `key` from now on (newest; null: none does), or
  // only when nothing answers yet (a rebuild walking a chain from its head).
  // False when the index cannot grow.
  [[nodiscard]] bool put(std::uint32_t key, SessionRecord* record, bool replace) {
    if (index_puts_left == 0) return false;
    if (index_puts_left > 0) --index_puts_left;
    const auto [slot, fresh] =
        slots_.place(spread(key), [key](const Slot& s) { return s.key == key; });
    if (slot == nullptr) return false;
    if (fresh || replace || slot->record == &no_record)
      *slot = {key, record != nullptr ? record : &no_record};
    return true;
  }
  // Empties the index, keeping its memory for the next fill.
  void clear() { slots_.clear(); }
  void release() { slots_.release(); }

 private:
  // Session ids are handed out in sequence and looked up while recent, so
  // neighbouring ids keep neighbouring slots (a scrambling hash would make
  // every lookup a cache miss); the high bits still take part.
  static std::size_t spread(std::uint32_t key) { return key ^ (key >> 15); }
  struct Slot {
    std::uint32_t key = 0;
    SessionRecord* record = nullptr;
    bool empty() const { return record == nullptr; }
    std::size_t home() const { return spread(key); }
  };
  tables::OpenIndex<Slot> slots_{1024};
};

// find_session for ids other than 0 (an id 0 record is found by where the
// chains hold it). The user and agent rows of close_session by their user
// or agent id; a logged session whose ids look like such a row is indexed
// too when its chain is the row's chain, as the walk would find it there.
RecordIndex by_session_id;
RecordIndex user_rows;
RecordIndex agent_rows;
// Cleared for good when an index cannot grow: the chains then answer.
bool indexes_ok = true;

std::uint32_t user_row_chain(std::uint32_t user_id) { return (user_id ^ aggregate_id) & chain_mask; }
std::uint32_t agent_row_chain(std::uint32_t agent_id) {
  return (agent_id ^ aggregate_id) & chain_mask;
}

// The session, user row and agent row a walk of its chain finds for the key
// (what the indexes answer while they can).
SessionRecord* first_with_session_id(std::uint32_t session_id) {
  for (SessionRecord* r = session_table.chains[session_id & chain_mask]; r != nullptr; r = r->link) {
    if (r->session_id == session_id && !is_aggregate(*r)) return r;
  }
  return nullptr;
}
SessionRecord* first_user_row(std::uint32_t user_id) {
  for (SessionRecord* r = session_table.chains[user_row_chain(user_id)]; r != nullptr; r = r->link) {
    if (r->user_id == user_id && r->agent_id == aggregate_id) return r;
  }
  return nullptr;
}
SessionRecord* first_agent_row(std::uint32_t agent_id) {
  for (SessionRecord* r = session_table.chains[agent_row_chain(agent_id)]; r != nullptr; r = r->link) {
    if (r->user_id == aggregate_id && r->agent_id == agent_id) return r;
  }
  return nullptr;
}

void index_record(SessionRecord* record, std::uint32_t chain, bool newest) {
  if (!indexes_ok) return;
  bool ok = true;
  if (record->session_id != 0 && !is_aggregate(*record))
    ok = by_session_id.put(record->session_id, record, newest);
  if (ok && record->agent_id == aggregate_id && chain == user_row_chain(record->user_id))
    ok = user_rows.put(record->user_id, record, newest);
  if (ok && record->user_id == aggregate_id && chain == agent_row_chain(record->agent_id))
    ok = agent_rows.put(record->agent_id, record, newest);
  if (!ok) indexes_ok = false;
}

// The sessions closed since the last recycle, with their chains, so that a
// recycle visits only them: a year's activity walk recycles after every day,
// and walking all the chains and indexing every record again each time was
// most of its work. When more close than the list holds (or a record is not
// where it was noted) the next recycle walks every chain instead.
struct ClosedRecord {
  SessionRecord* record;
  std::uint32_t chain;
};
constexpr std::size_t closed_room = 65536;
ClosedRecord* closed = nullptr;  // malloc'd, closed_room of them
std::size_t closed_count = 0;
bool closed_overflow = false;

void note_closed(SessionRecord& record) {
  if (closed_overflow) return;
  if (closed == nullptr)
    closed = static_cast<ClosedRecord*>(std::malloc(closed_room * sizeof(ClosedRecord)));
  if (closed == nullptr || closed_count == closed_room) {
    closed_overflow = true;
    return;
  }
  closed[closed_count++] = {&record, chain_of(record)};
}

void forget_closed() {
  closed_count = 0;
  closed_overflow = false;
}

// After records left the chains: every chain is walked from its head, so
// the first record seen for a key is the one its walk would find.
void rebuild_indexes() {
  by_session_id.clear();
  user_rows.clear();
  agent_rows.clear();
  for (std::uint32_t chain = 0; chain < session_table.chains.size(); ++chain) {
    for (SessionRecord* record = session_table.chains[chain]; record != nullptr;
         record = record->link)
      index_record(record, chain, false);
  }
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
  const std::uint32_t filter = base::run_settings.activity_filter;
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

// Records are cut from blocks and never given back one by one (closed ones
// wait on the free list): a month of sessions is hundreds of thousands of
// them, walked in chain order. The first block is small, for the many runs
// that see a few sessions.
base::BlockArena records(64 * 1024, alignof(SessionRecord));

SessionRecord* allocate_record() {
  void* memory = records.allocate(sizeof(SessionRecord));
  return memory != nullptr ? new (memory) SessionRecord : nullptr;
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
    record = allocate_record();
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
  const std::uint32_t chain = chain_of(*record);
  SessionRecord*& head = session_table.chains[chain];
  record->link = head;
  head = record;
  ++session_table.record_count;
  if (session_id != 0) ++session_table.with_session_id[chain];
  index_record(record, chain, true);
  return record;
}

SessionRecord* find_session(std::uint32_t session_id) {
  if (session_id != 0 && indexes_ok) return by_session_id.find(session_id);
  // Aggregate rows and swept sessions carry session id 0 too; an aggregate
  // row is never a session, so a record with an empty id must not reach it.
  return first_with_session_id(session_id);
}

void close_session(SessionRecord& record) {
  const std::uint32_t flags = base::run_settings.report_flags;
  if ((flags & user_section) != 0) {
    SessionRecord* row = indexes_ok ? user_rows.find(record.user_id) : first_user_row(record.user_id);
    if (row == nullptr)
      row = new_session(record.user_id, record.user_domain_id, aggregate_id, 0, 0, 0, 0,
                        record.session_type);
    if (row != nullptr) fold(*row, record);
  }
  if ((flags & agent_section) != 0) {
    SessionRecord* row = indexes_ok ? agent_rows.find(record.agent_id) : first_agent_row(record.agent_id);
    if (row == nullptr)
      row = new_session(aggregate_id, 0, record.agent_id, record.agent_domain_id,
                        record.appliance_id, record.appliance_domain_id, 0,
                        record.session_type);
    if (row != nullptr) fold(*row, record);
  }
  record.flags |= flag_closed;
  note_closed(record);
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
  // Chain by chain, each newest first, as the table's order goes. Closing
  // adds aggregate rows, with session id 0, at chain heads: passed over.
  for (std::size_t chain = 0; chain < session_table.chains.size(); ++chain) {
    std::uint32_t left = session_table.with_session_id[chain];
    for (SessionRecord* record = session_table.chains[chain]; left > 0 && record != nullptr;
         record = record->link) {
      if (record->session_id == 0) continue;
      --left;
      if ((record->flags & flag_closed) == 0) close_session(*record);
      record->session_id = 0;
    }
  }
  session_table.with_session_id.fill(0);
  // Only session ids changed: the rows stay where they were found.
  by_session_id.clear();
}

namespace {

// Unlinks the noted records; false (nothing changed after the first that
// was missing) when one is not in the chain it was noted in.
bool unlink_closed() {
  for (std::size_t i = 0; i < closed_count; ++i) {
    const ClosedRecord& c = closed[i];
    SessionRecord** place = &session_table.chains[c.chain];
    while (*place != nullptr && *place != c.record) place = &(*place)->link;
    if (*place == nullptr || (c.record->flags & flag_closed) == 0) return false;
    *place = c.record->link;
    if (c.record->session_id != 0) --session_table.with_session_id[c.chain];
    c.record->link = session_table.free_list;
    session_table.free_list = c.record;
    --session_table.record_count;
  }
  return true;
}

// The indexes' answers that named an unlinked record, found again. The
// records lie on the free list untouched but for their links.
void reindex_unlinked() {
  bool ok = true;
  for (std::size_t i = 0; i < closed_count && ok && indexes_ok; ++i) {
    const SessionRecord& r = *closed[i].record;
    const std::uint32_t chain = closed[i].chain;
    if (r.session_id != 0 && !is_aggregate(r) && by_session_id.find(r.session_id) == &r)
      ok = by_session_id.put(r.session_id, first_with_session_id(r.session_id), true);
    if (ok && r.agent_id == aggregate_id && chain == user_row_chain(r.user_id) &&
        user_rows.find(r.user_id) == &r)
      ok = user_rows.put(r.user_id, first_user_row(r.user_id), true);
    if (ok && r.user_id == aggregate_id && chain == agent_row_chain(r.agent_id) &&
        agent_rows.find(r.agent_id) == &r)
      ok = agent_rows.put(r.agent_id, first_agent_row(r.agent_id), true);
  }
  if (!ok) indexes_ok = false;
}

}  // namespace

void recycle_sessions() {
  if (!closed_overflow) {
    // Unlinked up to a record that was not where it was noted: the walk
    // below takes the rest, and indexes everything again.
    const bool whole = unlink_closed();
    if (whole) {
      reindex_unlinked();
      forget_closed();
      return;
    }
  }
  forget_closed();
  for (std::size_t chain = 0; chain < session_table.chains.size(); ++chain) {
    SessionRecord** place = &session_table.chains[chain];
    while (*place != nullptr) {
      SessionRecord* record = *place;
      if ((record->flags & flag_closed) == 0) {
        place = &record->link;
        continue;
      }
      *place = record->link;
      if (record->session_id != 0) --session_table.with_session_id[chain];
      record->link = session_table.free_list;
      session_table.free_list = record;
      --session_table.record_count;
    }
  }
  rebuild_indexes();
}

std::uint32_t record_count() { return session_table.record_count; }

void clear_sessions() {
  session_table.chains.fill(nullptr);
  session_table.with_session_id.fill(0);
  records.release();
  session_table.free_list = nullptr;
  session_table.record_count = 0;
  totals_record = TotalsRecord{};
  by_session_id.release();
  user_rows.release();
  agent_rows.release();
  forget_closed();
  indexes_ok = true;
  index_puts_left = -1;
}

}  // namespace audit::sessions
