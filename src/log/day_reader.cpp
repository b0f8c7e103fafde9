// The audit log reader. A day file is a sequence of lines, told apart by
// their first byte:
//   "#" id TAB name NL                        name line (any request)
//   "!" ...                                   passed over, but counted
//   time TAB user TAB domain TAB object TAB peer TAB code [TAB text] NL
//                                             event line (activity_mode 0)
//   kind(0x80..0xFF) field {TAB field} NL     session record (activity_mode 0x80),
//                                             fields base-128, bytes with the top bit set
// Everything is parsed in place in the one line buffer; only kept events
// are copied, into the call's event list.
#include "log/day_reader.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/run_settings.h"
#include "log/day_reader_detail.h"
#include "log/day_workers.h"
#include "log/field_scan.h"
#include "sms/prefix_table.h"
#include "tables/key_table.h"

namespace audit::log {

ReaderSetup reader_setup;
EventCollector event_collector;
bool reading_extra = false;

namespace {

bool collect(void* state, tables::ParsedEvent& e);  // list_collector's consumer, below

}  // namespace

namespace detail {

long allocations_left = -1;

namespace {

void* reallocate(void* old, std::size_t bytes) {
  if (allocations_left == 0) return nullptr;
  if (allocations_left > 0) --allocations_left;
  return std::realloc(old, bytes);
}

constexpr std::size_t first_record_capacity = 256;
constexpr std::size_t first_text_capacity = 16 * 1024;

}  // namespace

bool EventList::append(const EventRecord& record, const char* text, std::size_t length) {
  if (count_ == capacity_) {
    const std::size_t capacity = capacity_ != 0 ? capacity_ * 2 : first_record_capacity;
    void* grown = reallocate(records_, capacity * sizeof(CollectedEvent));
    if (grown == nullptr) return false;
    records_ = static_cast<CollectedEvent*>(grown);
    capacity_ = capacity;
  }
  const std::size_t needed = text_used_ + length + 1;
  if (needed > text_capacity_) {
    std::size_t capacity = text_capacity_ != 0 ? text_capacity_ * 2 : first_text_capacity;
    while (capacity < needed) capacity *= 2;
    void* grown = reallocate(texts_, capacity);
    if (grown == nullptr) return false;
    texts_ = static_cast<char*>(grown);
    text_capacity_ = capacity;
  }
  char* copy = texts_ + text_used_;
  if (length > 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  records_[count_++] = {record.code,   record.time, record.domain, record.user,
                        record.object, record.peer, text_used_};
  text_used_ = needed;
  return true;
}

bool EventList::adopt(RecordedDay* day) {
  if (adopted_count_ == adopted_capacity_) {
    const std::size_t capacity = adopted_capacity_ != 0 ? adopted_capacity_ * 2 : 16;
    void* grown = reallocate(adopted_, capacity * sizeof(Adopted));
    if (grown == nullptr) return false;
    adopted_ = static_cast<Adopted*>(grown);
    adopted_capacity_ = capacity;
  }
  adopted_[adopted_count_++] = {count_, day};
  return true;
}

EventRecord EventList::at(std::size_t i) const {
  const CollectedEvent& e = records_[i];
  return {e.code, e.time, e.domain, e.user, e.object, e.peer, texts_ + e.text_offset};
}

template <typename Take>
void EventList::for_each_newest_first(Take take) const {
  // The log is in time order, so the last record kept is the newest; an
  // adopted day's records come after the list's own ones made before it.
  std::size_t own = count_;
  for (std::size_t a = adopted_count_; a-- > 0;) {
    while (own > adopted_[a].after) take(at(--own));
    const RecordedDay& day = *adopted_[a].day;
    for (std::size_t i = day.events.size(); i-- > 0;) {
      const RecordedEvent& r = day.events[i];
      take(EventRecord{r.code, r.time, r.entries.domain, r.entries.user, r.entries.object,
                       r.entries.peer, day.bytes + r.text_offset});
    }
  }
  while (own > 0) take(at(--own));
}

std::size_t EventList::size() const {
  std::size_t total = count_;
  for (std::size_t a = 0; a < adopted_count_; ++a) total += adopted_[a].day->events.size();
  return total;
}

void EventList::emit_newest_first(void (*emit)(EventRecord& record)) {
  for_each_newest_first([emit](EventRecord record) {
    if (emit != nullptr) emit(record);
  });
  release();
}

void EventList::emit_newest_first(void (*emit_run)(EventRecord* records, std::size_t count)) {
  // Runs long enough to share among threads, short enough to stay small.
  constexpr std::size_t run_length = 16384;
  const std::size_t total = size();
  const std::size_t length = total < run_length ? total : run_length;
  auto* run = static_cast<EventRecord*>(std::malloc(length * sizeof(EventRecord) + 1));
  std::size_t n = 0;
  for_each_newest_first([&](EventRecord record) {
    if (run == nullptr) {
      // Without room for a run, one record at a time.
      emit_run(&record, 1);
      return;
    }
    run[n++] = record;
    if (n == length) {
      emit_run(run, n);
      n = 0;
    }
  });
  if (n > 0) emit_run(run, n);
  std::free(run);
  release();
}

void EventList::release() {
  std::free(records_);
  std::free(texts_);
  records_ = nullptr;
  texts_ = nullptr;
  count_ = capacity_ = text_used_ = text_capacity_ = 0;
  for (std::size_t a = 0; a < adopted_count_; ++a) release_recorded_day(adopted_[a].day);
  std::free(adopted_);
  adopted_ = nullptr;
  adopted_count_ = adopted_capacity_ = 0;
}

namespace {

// The follow loop's consumer: the event goes on at once, as the record the
// loop's sink takes.
bool forward_parsed(void* state, tables::ParsedEvent& e) {
  EventRecord record{e.code, e.time, e.domain, e.user, e.object, e.peer, e.text};
  static_cast<ReaderContext*>(state)->forward(record);
  return true;
}

}  // namespace

ReaderContext::ReaderContext() : forwarding{forward_parsed, nullptr, nullptr, this} {}

namespace {

using base::run_settings;
using tables::NameEntry;

// End of the text that starts at `from`: its first NUL, or `limit`.
char* end_of_text(char* from, char* limit) {
  void* nul = std::memchr(from, '\0', static_cast<std::size_t>(limit - from));
  return nul != nullptr ? static_cast<char*>(nul) : limit;
}

// Annotated names carry notes in parentheses: every "(" up to and including
// the next ")" goes; an unclosed "(" takes the rest with it.
std::size_t drop_notes(char* name, std::size_t length) {
  std::size_t out = 0;
  bool in_note = false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = name[i];
    if (in_note) {
      if (c == ')') in_note = false;
    } else if (c == '(') {
      in_note = true;
    } else {
      name[out++] = c;
    }
  }
  return out;
}

// Device names read GROUP\NAME (label): the label is what people know the
// device by, so it replaces the name; "(local)" is no label but part of it.
void tidy_device_name(char*& name, std::size_t& length) {
  for (std::size_t i = length; i-- > 0;) {
    if (name[i] == '\\') {
      name += i + 1;
      length -= i + 1;
      break;
    }
  }
  if (length < 2 || name[length - 1] != ')') return;
  constexpr std::string_view local = "(local)";
  if (length >= 9 && std::string_view(name + length - local.size(), local.size()) == local) return;
  const std::size_t close = length - 1;
  if (name[close - 1] == '(') {
    length -= 2;
    return;
  }
  // The first character is never taken as the opening one: a name that is
  // all label, like "(Front)", stays as it is.
  int depth = 1;
  for (std::size_t i = close - 1; i >= 1; --i) {
    if (name[i] == ')') {
      ++depth;
    } else if (name[i] == '(' && --depth == 0) {
      name += i + 1;
      length = close - (i + 1);
      return;
    }
  }
}

// A name line's update: passed over when a file of a higher generation named
// the id; else the name is tidied as the run asks and stored. `name` is
// writable, with room for a NUL at name[length].
void store_name_line(std::uint32_t generation, std::uint32_t id, char* name, std::size_t length) {
  NameEntry* entry = tables::find_name(id);
  if (entry != nullptr && entry->stamp > generation) return;
  if (run_settings.name_cleanup) {
    switch (tables::id_kind(id)) {
      case 3:
        length = drop_notes(name, length);
        break;
      case 2:
        if (run_settings.device_name_cleanup) tidy_device_name(name, length);
        break;
      case 1:
        if (void* dot = std::memchr(name, '.', length)) {
          const std::size_t cut = static_cast<std::size_t>(static_cast<char*>(dot) - name) + 1;
          name += cut;
          length -= cut;
        }
        break;
      default:
        break;
    }
  }
  while (length > 0 && name[length - 1] == ' ') --length;
  name[length] = '\0';
  tables::store_name(entry, id, name, static_cast<int>(length) + 1, generation);
}

// A name line's id and its name without the newline; false for a line that
// is no name line or is still being written.
bool parse_name_line(char* cursor, char* limit, std::uint32_t& id, char*& name,
                     std::size_t& length) {
  if (!read_hex_field(id, cursor, limit + 1)) return false;
  name = cursor;
  length = static_cast<std::size_t>(end_of_text(cursor, limit) - cursor);
  if (length == 0 || name[length - 1] != '\n') return false;
  --length;
  return true;
}

void handle_name_line(ReaderContext& context, char* cursor, char* limit) {
  std::uint32_t id = 0;
  char* name = nullptr;
  std::size_t length = 0;
  if (parse_name_line(cursor, limit, id, name, length)) store_name_line(context.generation, id, name, length);
}

// Reads the base-128 fields of a session record one after the other. A tab
// ends a field and is consumed; the newline (or the end of the text) ends the
// record, so every later field is missing; any other byte ends a number
// without being consumed and the next field starts on it.
struct FieldReader {
  const unsigned char* at;
  unsigned char stop = 0;  // the byte that ended the last field read

  FieldState read(int width_bits, std::uint64_t& value) {
    value = 0;
    if (*at == '\n' || *at == '\0') {
      stop = *at;
      return FieldState::missing;
    }
    const Base128 number = decode_base128(at, width_bits);
    const bool has_digits = number.terminator != at;
    value = number.value;
    stop = *number.terminator;
    at = stop == '\t' ? number.terminator + 1 : number.terminator;
    return has_digits ? FieldState::present : FieldState::empty;
  }

  FieldState read32(std::uint32_t& value) {
    std::uint64_t wide = 0;
    const FieldState state = read(32, wide);
    value = static_cast<std::uint32_t>(wide);
    return state;
  }
};

// A session record's fields, decoded as its kind has them; false for a
// record that is passed over before any table is looked at (no time, an
// unknown kind, a RUNNING record outside the first file, fields cut short).
bool parse_session_record(char* line, bool first_file, bool extra, SessionFields& f,
                          FieldState& session_id_state) {
  const auto kind_byte = static_cast<unsigned char>(line[0]);
  FieldReader fields{reinterpret_cast<const unsigned char*>(line + 1)};
  if (*fields.at == '\n' || *fields.at == '\0') return false;  // no time
  if (kind_byte > static_cast<unsigned char>(RecordKind::END)) return false;
  const auto kind = static_cast<RecordKind>(kind_byte);
  if (kind == RecordKind::RUNNING && !first_file) return false;

  f.kind = kind;
  f.reading_extra = extra;
  (void)fields.read32(f.time);
  session_id_state = FieldState::missing;
  bool ids_complete = true;
  switch (kind) {
    case RecordKind::END_ALL:
      break;
    case RecordKind::RUNNING:
    case RecordKind::START: {
      std::uint32_t* const ids[] = {&f.user_id,         &f.user_domain_id, &f.filter_domain,
                                    &f.agent_id,        &f.agent_domain_id, &f.appliance_id,
                                    &f.appliance_domain_id};
      for (std::uint32_t* id : ids) {
        if (fields.read32(*id) == FieldState::missing) ids_complete = false;
      }
      session_id_state = fields.read32(f.session_id);
      if (kind == RecordKind::RUNNING) {
        f.start_time_state = fields.read32(f.start_time);
        f.bytes_state = fields.read(64, f.bytes);
      }
      f.session_type_state = fields.read32(f.session_type);
      break;
    }
    case RecordKind::UPDATE:
    case RecordKind::END_IDLE:
    case RecordKind::END: {
      session_id_state = fields.read32(f.session_id);
      f.bytes_state = fields.read(64, f.bytes);
      if (kind == RecordKind::UPDATE && extra && f.bytes_state != FieldState::missing) {
        // The live marker "0" ends the bytes number, stands in its place, or
        // is the first byte behind the tab after it.
        const unsigned char marker = fields.stop == '\t' ? *fields.at : fields.stop;
        f.live_marker = marker == '0';
      }
      if (kind == RecordKind::END_IDLE) f.idle_seconds_state = fields.read32(f.idle_seconds);
      break;
    }
  }
  return ids_complete;
}

// START and RUNNING records of a request that selects are tested on these
// ids' entries, made in this order.
bool takes_selection(const SessionFields& f, const tables::Selection& selection) {
  return (f.kind == RecordKind::START || f.kind == RecordKind::RUNNING) &&
         (selection.domains || selection.objects);
}
std::array<std::uint32_t, 6> selection_ids(const SessionFields& f) {
  return {f.user_id,      f.user_domain_id, f.agent_id,
          f.agent_domain_id, f.appliance_id,  f.appliance_domain_id};
}

// What a decoded record that passed the selection does: nothing, close the
// open session of its id (a RUNNING record without start time or bytes), or
// go to the session table.
enum class SessionStep { none, close, apply };
SessionStep session_step(const SessionFields& f, FieldState session_id_state) {
  if (f.kind != RecordKind::END_ALL && session_id_state == FieldState::missing) return SessionStep::none;
  if (f.kind == RecordKind::RUNNING &&
      (f.start_time_state == FieldState::missing || f.bytes_state == FieldState::missing))
    return SessionStep::close;
  return SessionStep::apply;
}

void take_session_step(const SessionFields& f, SessionStep step) {
  if (step == SessionStep::close && reader_setup.close_open_session != nullptr)
    reader_setup.close_open_session(f.session_id);
  if (step == SessionStep::apply && reader_setup.apply_session_record != nullptr)
    reader_setup.apply_session_record(f);
}

void handle_session_record(char* line) {
  SessionFields f;
  FieldState session_id_state = FieldState::missing;
  if (!parse_session_record(line, run_settings.first_file, reading_extra, f, session_id_state))
    return;
  const tables::Selection& selection = reader_setup.selection;
  if (takes_selection(f, selection)) {
    const std::array<std::uint32_t, 6> ids = selection_ids(f);
    const NameEntry* user = tables::key_entry(ids[0]);
    const NameEntry* user_domain = tables::key_entry(ids[1]);
    const NameEntry* agent = tables::key_entry(ids[2]);
    const NameEntry* agent_domain = tables::key_entry(ids[3]);
    const NameEntry* appliance = tables::key_entry(ids[4]);
    const NameEntry* appliance_domain = tables::key_entry(ids[5]);
    const NameEntry* const domain_role[] = {user_domain, agent_domain, appliance_domain};
    const NameEntry* const tested[] = {user, user_domain, agent, agent_domain, appliance,
                                       appliance_domain};
    if (!tables::passes_selection(selection, domain_role, 3, tested, 6)) return;
  }
  take_session_step(f, session_step(f, session_id_state));
}

// The checks of an event line that need nothing but the line and what the
// run has fixed before its walk: the fields, the code and its catalogue entry,
// codes 1 and 2 without an object, code 9 of user 9, the SMS pattern's cut.
// `e.time` is still the line's own.
bool check_event_line(char* line, char* limit, tables::ParsedEvent& e, bool& pattern_cut) {
  const base::RunSettings& s = run_settings;
  char* cursor = line;
  std::int32_t code = 0;
  const char* readable_end = limit + 1;  // the line's final NUL may be read
  const ReaderSetup& setup = reader_setup;
  const auto code_wanted = [&](std::int32_t c) {
    return c >= 0 && c <= s.highest_code && setup.code_enabled != nullptr && setup.code_enabled(c);
  };
  // A line of a code not asked for fails whatever its other fields hold.
  if (setup.code_first && peek_decimal_field(code, line, readable_end, 5) && !code_wanted(code))
    return false;
  if (!read_hex_field(e.time, cursor, readable_end) ||
      !read_hex_field(e.user_id, cursor, readable_end) ||
      !read_hex_field(e.domain_id, cursor, readable_end) ||
      !read_hex_field(e.object_id, cursor, readable_end) ||
      !read_hex_field(e.peer_id, cursor, readable_end) || !read_decimal_field(code, cursor))
    return false;
  if (!code_wanted(code)) return false;
  e.catalogue_code = code;
  if (e.object_id == 0 && (code == 1 || code == 2)) {
    code += 50;
  } else if (code == 9 && e.user_id == 9 && *cursor == 'G') {
    return false;
  }
  e.code = code;

  char* text = cursor;
  char* text_end = end_of_text(cursor, limit);
  pattern_cut = !s.sms_pattern.empty();
  if (pattern_cut) {
    const std::string_view body(text, static_cast<std::size_t>(text_end - text));
    const std::size_t at = body.find(s.sms_pattern);
    if (at == std::string_view::npos) return false;
    text_end = text + at;
    *text_end = '\0';
    const std::string& home = s.home_prefix;
    if (!home.empty() && static_cast<std::size_t>(text_end - text) >= home.size() &&
        std::memcmp(text, home.data(), home.size()) == 0)
      text += home.size();
  }
  e.text = text;
  e.text_length = static_cast<std::size_t>(text_end - text);
  return true;
}

}  // namespace

namespace {

// The entries of an event's ids, made in the one order every reader of
// events makes them (a new entry's place in its chain depends on it).
void take_entries(tables::ParsedEvent& e) {
  e.domain = tables::key_entry(e.domain_id);
  e.object = tables::key_entry(e.object_id);
  e.peer = tables::key_entry(e.peer_id);
  e.user = tables::key_entry(e.user_id);
}

}  // namespace

// The rest of the checks, on what check_event_line passed, and the run's
// consumer. `e.text` is NUL-terminated where a pattern cut it.
void finish_event(ReaderContext& context, tables::ParsedEvent& e, bool pattern_cut) {
  base::RunSettings& s = run_settings;
  const ReaderSetup& setup = reader_setup;
  if (pattern_cut) {
    if (setup.count_country != nullptr) setup.count_country(e.catalogue_code, e.text);
    if ((s.report_flags & 1) == 0) {
      ++s.rows_printed;
      return;
    }
  }
  if (context.follow && e.user_id == 0) return;

  take_entries(e);
  const NameEntry* const domain_role[] = {e.object, e.domain, e.peer};
  const NameEntry* const tested[] = {e.object, e.domain, e.peer, e.user};
  if (!tables::passes_selection(setup.selection, domain_role, 3, tested, 4)) return;

  // The limit counts events of every request that has one, count reports
  // included: it is what ends their walk after the day that reached it.
  if (s.row_limit != 0 && --s.row_limit == 0) {
    s.more_rows = true;
    if (s.mobile != 0) {
      // This event opens the next page, so its line is not consumed.
      if (!reading_extra) --s.link_line;
      context.end_of_file = true;
      return;
    }
  }
  e.time += static_cast<std::uint32_t>(s.time_offset);

  const tables::EventConsumer& consumer = context.follow ? context.forwarding : setup.events;
  if (consumer.take != nullptr && !consumer.take(consumer.state, e)) context.out_of_memory = true;
}

namespace {

// The checks of an event line, in their order; what passes is one parsed
// event for the run's consumer.
void handle_event_line(ReaderContext& context, char* line, char* limit) {
  tables::ParsedEvent e;
  bool pattern_cut = false;
  if (check_event_line(line, limit, e, pattern_cut)) finish_event(context, e, pattern_cut);
}

}  // namespace

void handle_line(ReaderContext& context, char* line, std::size_t length) {
  char* const limit = line + length;
  const auto first = static_cast<unsigned char>(line[0]);
  if (length > 0 && first == '#') {
    handle_name_line(context, line + 1, limit);
    return;
  }
  if (context.names_only) return;
  base::RunSettings& s = run_settings;
  const std::int32_t skip_before = s.skip_lines;
  if (skip_before != INT32_MIN) s.skip_lines = skip_before - 1;
  if (skip_before > 0) return;
  // The "Load more" position counts lines of the day file only.
  if (!reading_extra) ++s.link_line;
  if (first == '!') return;
  if ((first & 0x80u) != s.activity_mode) return;
  if ((first & 0x80u) != 0) {
    handle_session_record(line);
  } else {
    handle_event_line(context, line, limit);
  }
}

namespace {

// A full piece without a newline is the start of a longer line: only that
// start is parsed, so text inside a long event can never pass for a line.
// True when `piece` is to be handled as a line; `passing_over_rest` carries
// the state from one piece to the next.
bool takes_piece(bool& passing_over_rest, const char* piece, std::size_t length) {
  const bool ends_line = piece[length - 1] == '\n' || length < longest_piece;
  if (passing_over_rest) {
    if (ends_line) passing_over_rest = false;
    return false;
  }
  if (!ends_line) passing_over_rest = true;
  return true;
}

}  // namespace

void handle_piece(ReaderContext& context, char* piece, std::size_t length) {
  if (length == 0) return;
  if (takes_piece(context.passing_over_rest, piece, length)) handle_line(context, piece, length);
}

void read_stream(ReaderContext& context, LogStream& stream, char* buffer) {
  while (!context.end_of_file && !context.out_of_memory) {
    char* line = nullptr;
    const std::size_t length = stream.next_line(buffer, line_read_size, line);
    if (length == 0) break;
    handle_piece(context, line, length);
  }
  const tables::EventConsumer& consumer = reader_setup.events;
  if (consumer.end_of_lines != nullptr) consumer.end_of_lines(consumer.state);
}

namespace {

using tables::mix_bits;


// The worker's side of a day: what read_day_file does to a compressed day of
// a report of event lines, into the day's own tables.
struct DayRecorder {
  RecordedDay& day;
  const DayWork& work;
  const tables::MarkSnapshot& marks;
  bool passing_over_rest = false;  // inside the continuation pieces of a long line

  // handle_piece for a day read ahead.
  void piece(char* text, std::size_t length) {
    if (takes_piece(passing_over_rest, text, length)) line(text, length);
  }

  void fail() { day.failed = true; }

  // The first time the day takes the entry of `id`, as key_entry.
  void use_id(std::uint32_t id) {
    const std::uint64_t hash = mix_bits(id);
    auto [slot, fresh] = day.id_index.place(hash, [&](const RecordedDay::Slot& s) {
      return s.hash == hash && day.ids[s.position - 1] == id;
    });
    if (slot == nullptr) return fail();
    if (!fresh) return;
    if (!day.ids.push(id)) return fail();
    *slot = {hash, day.ids.size()};
  }

  void count_country(std::int32_t code, const char* number) {
    const unsigned country = sms::country_of(number);
    if (country >= static_cast<unsigned>(country_indexes)) return;
    for (std::size_t i = 0; i < day.countries.size(); ++i) {
      if (day.countries[i].code == code) {
        ++day.countries[i].counts[country];
        return;
      }
    }
    RecordedCountries fresh{};
    fresh.code = code;
    fresh.counts[country] = 1;
    if (!day.countries.push(fresh)) fail();
  }

  static void count_key(void* state, const std::uint32_t* words, int n, const char* text, int len,
                        std::uint32_t time) {
    auto& self = *static_cast<DayRecorder*>(state);
    RecordedDay& d = self.day;
    char local[4096];
    const std::size_t total = 4 * static_cast<std::size_t>(n) + static_cast<std::size_t>(len);
    if (total > sizeof local) return self.fail();
    std::memcpy(local, words, 4 * static_cast<std::size_t>(n));
    if (len > 0) std::memcpy(local + 4 * n, text, static_cast<std::size_t>(len));
    // The key table's own hash: the merge then neither hashes it again nor
    // waits for its slot.
    const std::uint64_t hash = tables::counter_key_hash(local, static_cast<int>(total), n);
    auto [slot, fresh] = d.key_index.place(hash, [&](const RecordedDay::Slot& s) {
      const RecordedKey& k = d.keys[s.position - 1];
      return s.hash == hash && k.words == n && k.text_length == len &&
             std::memcmp(d.bytes + k.offset, local, total) == 0;
    });
    if (slot == nullptr) return self.fail();
    if (!fresh) {
      RecordedKey& k = d.keys[slot->position - 1];
      ++k.count;
      if (k.latest < time) k.latest = time;
      return;
    }
    RecordedKey k{hash, 0, n, len, 1, time};
    if (!d.keep_bytes(local, total, k.offset) || !d.keys.push(k)) return self.fail();
    *slot = {hash, d.keys.size()};
  }

  void count_domain(std::uint32_t id) {
    const std::uint64_t hash = mix_bits(id);
    auto [slot, fresh] = day.count_index.place(hash, [&](const RecordedDay::Slot& s) {
      return s.hash == hash && day.domain_counts[s.position - 1].id == id;
    });
    if (slot == nullptr) return fail();
    if (!fresh) {
      ++day.domain_counts[slot->position - 1].count;
      return;
    }
    if (!day.domain_counts.push({id, 1})) return fail();
    *slot = {hash, day.domain_counts.size()};
  }

  // finish_event's steps for a day read ahead, with the run's consumer in
  // the day's own tables.
  void event(tables::ParsedEvent& e, bool pattern_cut) {
    const base::RunSettings& s = run_settings;
    if (pattern_cut) {
      count_country(e.catalogue_code, e.text);
      if ((s.report_flags & 1) == 0) {
        ++day.pattern_rows;
        return;
      }
    }
    const std::uint32_t ids[4] = {e.domain_id, e.object_id, e.peer_id, e.user_id};
    for (std::uint32_t id : ids) {
      // An id of the counters' kind may find a counter where the serial
      // reader's order of making entries matters: the reader judges it.
      if (tables::id_kind(id) == 63) return fail();
      use_id(id);
    }
    const unsigned char domain = marks.mark_of_id(e.domain_id);
    const unsigned char object = marks.mark_of_id(e.object_id);
    const unsigned char peer = marks.mark_of_id(e.peer_id);
    const unsigned char user = marks.mark_of_id(e.user_id);
    const auto role = static_cast<unsigned char>(object | domain | peer);
    if (!tables::passes_selection_marks(reader_setup.selection, role, static_cast<unsigned char>(role | user)))
      return;
    ++day.passing;
    e.time += static_cast<std::uint32_t>(s.time_offset);
    switch (work.form) {
      case DayForm::events: {
        RecordedEvent r{};
        r.code = e.code;
        r.catalogue_code = e.catalogue_code;
        r.time = e.time;
        r.text_length = static_cast<std::uint32_t>(e.text_length);
        r.ids = {e.domain_id, e.user_id, e.object_id, e.peer_id};
        if (!day.keep_bytes(e.text, e.text_length, r.text_offset)) return fail();
        if (!day.events.push(r)) fail();
        break;
      }
      case DayForm::summary:
        tables::summary_keys(e, {count_key, this});
        break;
      case DayForm::numbers:
        tables::number_keys(*work.counts, e, object, peer, day.joined, {count_key, this});
        break;
      case DayForm::domains: {
        std::uint32_t counted[2];
        const int n = tables::counted_domains(*work.counts, e, object, peer, counted);
        for (int i = 0; i < n; ++i) count_domain(counted[i]);
        break;
      }
      case DayForm::sessions:
        break;  // no event line reaches here
    }
  }

  // handle_session_record for a day read ahead.
  void session_record(char* text) {
    SessionFields f;
    FieldState session_id_state = FieldState::missing;
    if (!parse_session_record(text, day.first_file, false, f, session_id_state)) return;
    if (takes_selection(f, reader_setup.selection)) {
      const std::array<std::uint32_t, 6> ids = selection_ids(f);
      unsigned char marks_of[6];
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (tables::id_kind(ids[i]) == 63) return fail();
        use_id(ids[i]);
        marks_of[i] = marks.mark_of_id(ids[i]);
      }
      const auto role = static_cast<unsigned char>(marks_of[1] | marks_of[3] | marks_of[5]);
      const auto tested = static_cast<unsigned char>(role | marks_of[0] | marks_of[2] | marks_of[4]);
      if (!tables::passes_selection_marks(reader_setup.selection, role, tested)) return;
    }
    const SessionStep step = session_step(f, session_id_state);
    if (step == SessionStep::none) return;
    if (!day.sessions.push({f, step == SessionStep::close})) fail();
  }

  void line(char* text, std::size_t length) {
    char* const limit = text + length;
    const auto first = static_cast<unsigned char>(text[0]);
    if (first == '#') {
      std::uint32_t id = 0;
      char* name = nullptr;
      std::size_t name_length = 0;
      if (!parse_name_line(text + 1, limit, id, name, name_length)) return;
      RecordedName kept{id, 0, name_length};
      if (!day.keep_bytes(name, name_length, kept.offset) || !day.names.push(kept)) fail();
      return;
    }
    ++day.other_lines;
    if (first == '!') return;
    if (work.form == DayForm::sessions) {
      if ((first & 0x80u) != 0) session_record(text);
      return;
    }
    if ((first & 0x80u) != 0) return;
    tables::ParsedEvent e;
    bool pattern_cut = false;
    if (check_event_line(text, limit, e, pattern_cut)) event(e, pattern_cut);
  }
};

}  // namespace

void record_day_file(RecordedDay& day, const char* path, std::uint64_t begin, std::uint64_t end,
                     const DayWork& work, const tables::MarkSnapshot& marks,
                     const std::atomic<bool>& stop) {
  LogStream stream = end == whole_file ? LogStream::inflate_gzip(path)
                                       : LogStream::open_plain_range(path, begin, end);
  if (!stream.ok()) {
    day.failed = true;
    return;
  }
  DayRecorder recorder{day, work, marks};
  char buffer[line_buffer_size];
  for (std::size_t lines = 0; !day.failed; ++lines) {
    // A walk that ended early wants none of this day.
    if (lines % 4096 == 0 && stop.load(std::memory_order_relaxed)) {
      day.failed = true;
      break;
    }
    char* line = nullptr;
    const std::size_t length = stream.next_line(buffer, line_read_size, line);
    if (length == 0) break;
    recorder.piece(line, length);
  }
}

namespace {

bool adopts_recorded_days(const tables::EventConsumer& consumer) { return consumer.take == collect; }

bool take_recorded_events(RecordedDay& day) {
  return static_cast<EventCollector*>(reader_setup.events.state)->list.adopt(&day);
}

}  // namespace

bool merge_recorded_part(RecordedDay& day, std::uint32_t generation, bool& adopted) {
  base::RunSettings& s = run_settings;
  adopted = false;
  // An event list keeps the day's records as they are rather than copies.
  const bool adoptable = adopts_recorded_days(reader_setup.events);
  const ReaderSetup& setup = reader_setup;
  const tables::EventConsumer& consumer = setup.events;
  for (std::size_t i = 0; i < day.names.size(); ++i) {
    const RecordedName& n = day.names[i];
    store_name_line(generation, n.id, day.bytes + n.offset, n.length);
  }
  // Every other line counts down the skip position (never above 0 in a walk
  // read ahead) and up the "Load more" line, as handle_line does one by one.
  const std::int64_t skip = static_cast<std::int64_t>(s.skip_lines) - day.other_lines;
  if (s.skip_lines != INT32_MIN)
    s.skip_lines = skip < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(skip);
  s.link_line += static_cast<std::int32_t>(day.other_lines);
  s.rows_printed += static_cast<std::int32_t>(day.pattern_rows);
  if (setup.add_countries != nullptr) {
    for (std::size_t i = 0; i < day.countries.size(); ++i) {
      const RecordedCountries& c = day.countries[i];
      for (int country = 0; country < country_indexes; ++country) {
        if (c.counts[country] != 0) setup.add_countries(c.code, country, c.counts[country]);
      }
    }
  }
  // Entries in the order the serial reader would have made them.
  for (std::size_t i = 0; i < day.ids.size(); ++i) (void)tables::key_entry(day.ids[i]);
  if (s.row_limit != 0) {
    if (day.passing >= s.row_limit) {
      s.row_limit = 0;
      s.more_rows = true;
    } else {
      s.row_limit -= static_cast<std::int32_t>(day.passing);
    }
  }

  bool out_of_memory = false;
  // Each event as finish_event hands it on. An event list keeps the day
  // itself: the entries take the ids' place and the text loses the newline,
  // as a kept copy would.
  const bool adopting = adoptable && day.events.size() > 0;
  for (std::size_t i = 0; i < day.events.size() && !out_of_memory; ++i) {
    RecordedEvent& r = day.events[i];
    tables::ParsedEvent e;
    e.code = r.code;
    e.catalogue_code = r.catalogue_code;
    e.time = r.time;
    e.domain_id = r.ids.domain;
    e.user_id = r.ids.user;
    e.object_id = r.ids.object;
    e.peer_id = r.ids.peer;
    take_entries(e);
    e.text = day.bytes + r.text_offset;
    e.text_length = r.text_length;
    if (adopting) {
      r.entries = {e.domain, e.user, e.object, e.peer};
      if (r.text_length > 0 && e.text[r.text_length - 1] == '\n') e.text[--r.text_length] = '\0';
    } else if (consumer.take != nullptr && !consumer.take(consumer.state, e)) {
      out_of_memory = true;
    }
  }
  if (adopting) {
    adopted = take_recorded_events(day);
    out_of_memory = !adopted;
  }
  constexpr std::size_t prefetch_distance = 8;
  for (std::size_t i = 0; i < day.keys.size(); ++i) {
    if (i + prefetch_distance < day.keys.size()) tables::prefetch_counter(day.keys[i + prefetch_distance].hash);
    const RecordedKey& k = day.keys[i];
    (void)tables::merge_laid_out_count(day.bytes + k.offset, k.words, 4 * k.words + k.text_length,
                                       k.hash, k.count, k.latest);
  }
  for (std::size_t i = 0; i < day.domain_counts.size(); ++i) {
    if (NameEntry* entry = tables::key_entry(day.domain_counts[i].id)) entry->count += day.domain_counts[i].count;
  }
  for (std::size_t i = 0; i < day.sessions.size(); ++i) {
    const RecordedSession& r = day.sessions[i];
    take_session_step(r.fields, r.closes ? SessionStep::close : SessionStep::apply);
  }
  return !out_of_memory;
}

bool read_as_walked(const RecordedDay& day) {
  // Read as the first file or not, as the walk reads it, or read again here.
  return reader_setup.day_work.form != DayForm::sessions || day.first_file == run_settings.first_file;
}

}  // namespace detail

namespace {

bool collect(void* state, tables::ParsedEvent& e) {
  // A kept text loses the line's newline.
  std::size_t length = e.text_length;
  if (length > 0 && e.text[length - 1] == '\n') --length;
  const EventRecord record{e.code, e.time, e.domain, e.user, e.object, e.peer, nullptr};
  return static_cast<EventCollector*>(state)->list.append(record, e.text, length);
}

void emit_collected(void* state, bool print) {
  auto& collector = *static_cast<EventCollector*>(state);
  if (print && collector.emit != nullptr) {
    collector.list.emit_newest_first(collector.emit);
  } else {
    collector.list.release();
  }
}

}  // namespace

tables::EventConsumer list_collector(EventCollector& collector) {
  return {collect, nullptr, emit_collected, &collector};
}

bool take_collected(EventCollector& collector, tables::ParsedEvent& event) {
  return collect(&collector, event);
}

void reset_reader() {
  reader_setup = ReaderSetup{};
  event_collector.list.release();
  event_collector.emit = nullptr;
  reading_extra = false;
  detail::allocations_left = -1;
}

namespace {

// The file's days read ahead (a compressed file whole, or a plain one's
// ranges), merged in order: true when they were there and all could be
// merged, the lines of the file then being done. A day that failed, or was
// read as the walk's first file when the walk reads it as another, leaves the
// whole file to the reader.
bool merge_recorded_days(const char* path, std::uint32_t generation, bool& out_of_memory) {
  constexpr std::size_t most = 16;
  RecordedDay* days[most];
  const std::size_t count = take_recorded_days(path, days, most);
  bool usable = count > 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (days[i] == nullptr || days[i]->failed || !detail::read_as_walked(*days[i])) usable = false;
  }
  if (usable) {
    reading_extra = false;
    for (std::size_t i = 0; i < count && !out_of_memory; ++i) {
      bool adopted = false;
      out_of_memory = !detail::merge_recorded_part(*days[i], generation, adopted);
      if (adopted) days[i] = nullptr;  // the event list's now
    }
    const tables::EventConsumer& consumer = reader_setup.events;
    if (consumer.end_of_lines != nullptr) consumer.end_of_lines(consumer.state);
  }
  for (std::size_t i = 0; i < count; ++i) release_recorded_day(days[i]);
  return usable;
}

}  // namespace

int read_day_file(int year, int month, int day, int compressed, std::uint32_t generation) {
  base::RunSettings& s = base::run_settings;
  const tables::EventConsumer& consumer = reader_setup.events;
  const auto end_of_file = [&](bool print) {
    if (consumer.end_of_file != nullptr) consumer.end_of_file(consumer.state, print);
  };
  char buffer[detail::line_buffer_size];
  std::snprintf(buffer, sizeof buffer, "db/audit/%04d/%02d/%02d%s", year, month, day,
                compressed != 0 ? ".gz" : "");
  detail::ReaderContext context;
  context.generation = generation;
  if (!merge_recorded_days(buffer, generation, context.out_of_memory)) {
    LogStream stream =
        compressed != 0 ? LogStream::open_gzip(buffer) : LogStream::open_plain(buffer);
    if (!stream.ok()) return 0;
    reading_extra = false;
    detail::read_stream(context, stream, buffer);
  }
  if (context.out_of_memory) {
    end_of_file(false);
    return 1;
  }

  if (compressed == 0 && s.extra_file != nullptr) {
    LogStream extra = LogStream::open_plain(s.extra_file);
    if (extra.ok()) {
      // Deleted once opened, whatever happens to the reading.
      ::unlink(s.extra_file);
      s.extra_file = nullptr;
      reading_extra = true;
      s.name_cleanup = false;
      ++context.generation;
      context.end_of_file = false;
      context.passing_over_rest = false;
      detail::read_stream(context, extra, buffer);
      reading_extra = false;
      if (context.out_of_memory) {
        end_of_file(false);
        return 1;
      }
    }
  }

  if (s.activity_mode == 0x80 && (s.report_flags & 1) == 0 &&
      reader_setup.recycle_sessions != nullptr)
    reader_setup.recycle_sessions();
  if (s.activity_mode == 0) end_of_file(true);
  return s.more_rows ? 1 : 0;
}

}  // namespace audit::log
