// src/events/html.h: the escaping cell writers that every HTML and mobile
// report is built from.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/output.h"

namespace audit::events {

// The output buffer lives below the writers (the dump writes through it too);
// the writers name it as their own.
using base::flush_out;
using base::out;
using base::out_buffer;
using base::output_buffer;
using base::OutputBuffer;
using base::set_out;

inline void write_text(std::string_view text) { output_buffer.put(text); }  // unchanged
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
