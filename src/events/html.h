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
void write_escaped(const char* text);
void write_header_cell(const char* open, const char* label, const char* close);
void write_cell(const char* text);
// suffix is trusted markup, written unescaped; null for none.
void write_id_cell(const char* text, const char* suffix, std::uint32_t id);

}  // namespace audit::events
