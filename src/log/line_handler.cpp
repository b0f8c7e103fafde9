#include "log/line_handler.h"

#include <cstring>
#include <string_view>

#include "log/day_reader_detail.h"
#include "log/field_scan.h"

namespace audit::log::detail {

bool check_event_line(char* line, char* limit, tables::ParsedEvent& e, bool& pattern_cut) {
  const base::RunSettings& s = base::run_settings;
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

bool takes_piece(bool& passing_over_rest, const char* piece, std::size_t length) {
  const bool ends_line = piece[length - 1] == '\n' || length < longest_piece;
  if (passing_over_rest) {
    if (ends_line) passing_over_rest = false;
    return false;
  }
  if (!ends_line) passing_over_rest = true;
  return true;
}

}  // namespace audit::log::detail
