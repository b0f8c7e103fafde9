// src/events/parallel_render.h: renders long runs of rows on several threads
// into memory and writes them in order; used by the event list and the count
// tables, whose rows only read the tables.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace audit::events {

struct RenderedPart {
  std::string text;
  std::size_t rows = 0;  // rows the part holds
};

// Threads to render with: set_render_threads's choice, or up to 8 by the
// machine's cores; 1 means the calling thread alone.
[[nodiscard]] int render_thread_count();
void set_render_threads(int threads);  // 0 or negative: the default

// Calls render(i, parts[i]) for every part at once, each on its own thread
// (the calling thread takes part 0, and any part whose thread cannot be
// started); during the call that thread's output buffer writes into the
// part's text.
void render_parts(std::vector<RenderedPart>& parts,
                  const std::function<void(std::size_t, RenderedPart&)>& render);

// Writes the parts in order to the output: `head` first when no row was
// printed yet and a part has rows; rows_printed counts them.
void write_parts(const std::vector<RenderedPart>& parts, const std::function<void()>& head);

}  // namespace audit::events
