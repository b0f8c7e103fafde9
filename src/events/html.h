// src/events/html.h: the output stream and the escaping cell writers that
// every HTML and mobile report is built from.
#pragma once

#include <cstdint>
#include <cstdio>

namespace audit::events {

// Where every report writes; stdout unless a test points it elsewhere.
[[nodiscard]] std::FILE* out();
void set_out(std::FILE* stream);

void write_text(const char* text);  // unchanged
// "&" (except before "#" and a decimal digit), line feed, '"', "<" and ">"
// become entities or "<br>"; every other byte passes unchanged.
void write_escaped(const char* text);
void write_header_cell(const char* open, const char* label, const char* close);

// The cell writers take their form from run_settings.mobile, or from
// `mobile` in the second overloads (for writers that chose the form already).
void write_cell(const char* text);
void write_cell(const char* text, bool mobile);
// suffix is trusted markup, written unescaped; null for none. Id 0 gives a
// plain "<td>"; the mobile form never shows the id.
void write_id_cell(const char* text, const char* suffix, std::uint32_t id);
void write_id_cell(const char* text, const char* suffix, std::uint32_t id, bool mobile);

}  // namespace audit::events
