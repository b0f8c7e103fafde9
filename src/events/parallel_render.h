// src/events/parallel_render.h: renders long runs of rows on several threads
// into memory and writes them in order; used by the event list, whose rows
// only read the tables.
#pragma once

#include <atomic>
#include <cstddef>

namespace audit::events {

constexpr int max_render_threads = 16;

// Threads to render with: set_render_threads's choice, or up to 8 by the
// machine's cores; 1 means the calling thread alone.
[[nodiscard]] int render_thread_count();
void set_render_threads(int threads);  // 0 or negative: the default; at most max_render_threads

// The rows of one run, as their writer knows them. Each part of the run
// prepares and writes its rows in order, one at a time, on one thread; a
// part keeps the row it prepared last in a place of its own.
class RowRun {
 public:
  // Makes `row` ready in `part`'s place; false when it is dropped and
  // writes nothing.
  virtual bool prepare(std::size_t part, std::size_t row) = 0;
  // The prepared row's cells through out_buffer(), on any thread: they read
  // shared state only.
  virtual void write_cells(std::size_t part, std::size_t row) = 0;
  // The prepared row as the output has it (on the calling thread): the
  // header first when no row was printed yet, and rows_printed counts it.
  virtual void write_row(std::size_t part, std::size_t row) = 0;
  // The header alone, before the first row of the output.
  virtual void write_head() = 0;

 protected:
  ~RowRun() = default;
};

// Writes rows [0, count) in order in `parts` parts (at most
// max_render_threads), the bytes and rows_printed exactly as writing them one
// by one would leave them. The calling thread writes the first part while
// helper threads render the others into memory; a part whose thread or
// memory cannot be had, or runs short, is written on from where it stopped
// by the calling thread.
void write_rows(RowRun& run, std::size_t count, int parts);

// A walk cut into segments, as the count tables cut the key table's chains:
// each segment finds its own rows, in the output's order.
class SegmentRun {
 public:
  // Segment `segment`'s rows through out_buffer(), the rows written. With
  // `as_output` (the calling thread) each row as the output has it: the head
  // first when no row was printed yet, and rows_printed counts it. Otherwise
  // (any thread, reading shared state only) the rows' bytes alone.
  virtual std::size_t write_segment(std::size_t segment, bool as_output) = 0;
  // The header alone, before the first row of the output.
  virtual void write_head() = 0;

 protected:
  ~SegmentRun() = default;
};

// Writes segments [0, count) in order, the bytes and rows_printed exactly as
// writing them one by one would leave them. Up to `threads` - 1 helpers walk
// and render the segments ahead into memory, a bounded number past the one
// being written; the calling thread writes a segment itself when no helper
// has taken it yet, or when its helper's memory ran out.
void write_segments(SegmentRun& run, std::size_t count, int threads);

// Tests only: the helpers' allocations (a part's memory, its growth, its
// stream) that succeed before the rest fail; negative: never.
extern std::atomic<long> render_allocations_left;

}  // namespace audit::events
