// src/log/field_scan.h: cuts writable text into fields in place, for the
// readers of log lines, catalogue lines, event texts and requests.
#pragma once

#include <cstdint>
#include <string_view>

namespace audit::log {

extern char FieldSeparator;  // each caller sets it before scanning

// Readies the two character classes below; called once at start-up.
void init_char_classes();
[[nodiscard]] bool is_hex_digit(unsigned char c);
[[nodiscard]] bool is_digit_or_plus(unsigned char c);

// Length of the next field; 0 if empty (also at a newline, which is never
// consumed); -1 when the text is used up. The separator becomes NUL, so
// field.data() is a C string (ending in the newline when one stopped it).
[[nodiscard]] int next_field(std::string_view& field, char*& cursor);

// Next field as a signed decimal (atoi rules); false on -1 or an empty field.
[[nodiscard]] bool read_decimal_field(std::int32_t& value, char*& cursor);

// The value read_decimal_field would give the field after `skipped` fields,
// found without cutting or reading them; false when the bytes from `cursor`
// up to `end` (all readable) cannot tell: too few fields in them, a NUL or
// the newline first, or that field empty. Lets a reader turn away a line of
// an unwanted code before it reads the fields in front of the code.
[[nodiscard]] bool peek_decimal_field(std::int32_t& value, const char* cursor, const char* end,
                                      int skipped);

// Next field as validated hex (empty = 0, saturating at 0xFFFFFFFF); false
// and `value` unchanged on a non-hex byte or when the text is used up.
[[nodiscard]] bool read_hex_field(std::uint32_t& value, char*& cursor);

// read_hex_field for text whose bytes up to `end` may all be read (a line
// and its final NUL): short fields are then taken eight bytes at a time.
[[nodiscard]] bool read_hex_field(std::uint32_t& value, char*& cursor, const char* end);

// strtoul base 16 of the text after the first '_', or of the whole token.
[[nodiscard]] std::uint32_t id_from_token(const char* token);

}  // namespace audit::log
