// src/log/name_lines.h: the name lines of a day file ("#" id TAB name NL):
// read, tidied as the request asks, and stored by generation. Shared by the
// reader, the day workers (which keep the lines for the merge) and the merge.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audit::log::detail {

// End of the text that starts at `from`: its first NUL, or `limit`.
[[nodiscard]] char* end_of_text(char* from, char* limit);

// A name line's id and its name without the newline, from behind the "#"
// to `limit`; false for a line that is no name line or is still being
// written.
[[nodiscard]] bool parse_name_line(char* cursor, char* limit, std::uint32_t& id, char*& name,
                                   std::size_t& length);

// A name line's update: passed over when a file of a higher generation named
// the id; else the name is tidied as the run asks (when `cleanup`: not once
// the walk read the extra file) and stored. `name` is writable, with room
// for a NUL at name[length].
void store_name_line(std::uint32_t generation, std::uint32_t id, char* name, std::size_t length,
                     bool cleanup);

}  // namespace audit::log::detail
