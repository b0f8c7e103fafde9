#include "log/session_records.h"

#include "log/day_reader.h"

namespace audit::log::detail {

namespace {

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

}  // namespace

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

bool takes_selection(const SessionFields& f, const tables::Selection& selection) {
  return (f.kind == RecordKind::START || f.kind == RecordKind::RUNNING) &&
         (selection.domains || selection.objects);
}
std::array<std::uint32_t, 6> selection_ids(const SessionFields& f) {
  return {f.user_id,      f.user_domain_id, f.agent_id,
          f.agent_domain_id, f.appliance_id,  f.appliance_domain_id};
}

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

}  // namespace audit::log::detail
