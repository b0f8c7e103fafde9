// src/events/parallel_render.h: renders long runs of rows on helper threads
// into memory and writes them in order, on base::OrderedPipeline; used by the
// event list, the count tables and the sessions section of the activity
// report, whose rows only read the tables.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace audit::events {

constexpr int max_render_threads = 16;

// Threads to render with: set_render_threads's choice, or one a usable core
// up to max_render_threads; 1 means the calling thread alone.
[[nodiscard]] int render_thread_count();
void set_render_threads(int threads);  // 0 or negative: the default; at most max_render_threads

// A walk cut into segments, as the count tables cut the key table's chains:
// each segment finds its own rows, in the output's order.
class SegmentRun {
 public:
  // Segment `segment`'s rows through out_buffer(), the rows written. With
  // the output's count `rows_printed` (the calling thread) each row as the
  // output has it: the head first when no row was printed yet, and the count
  // counts it. With null (any thread, reading shared state only) the rows'
  // bytes alone.
  virtual std::size_t write_segment(std::size_t segment, std::int32_t* rows_printed) = 0;
  // The header alone, before the first row of the output.
  virtual void write_head() = 0;

 protected:
  ~SegmentRun() = default;
};

// Writes segments [0, count) in order, the bytes and `rows_printed` exactly
// as writing them one by one would leave them. Up to `threads` - 1 helpers
// (none in a serial run) render the segments ahead into memory, at most
// 4 * threads from the one being written on; the calling thread writes a
// segment itself when no helper has taken it yet, or when its helper's
// memory ran out.
void write_segments(SegmentRun& run, std::size_t count, int threads, std::int32_t& rows_printed);

// Tests only: the helpers' allocations (a part's memory, its growth, its
// stream) that succeed before the rest fail; negative: never.
extern std::atomic<long> render_allocations_left;

}  // namespace audit::events
