#include "events/parallel_render.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/cores.h"
#include "base/ordered_pipeline.h"
#include "base/run_settings.h"
#include "events/html.h"

namespace audit::events {

namespace {

int render_threads = 0;

// A segment's rendered rows. A helper writes it while it has it; the calling
// thread reads it once the pipeline says its helper is done.
struct Segment {
  std::size_t rows = 0;   // rows in `text`
  char* text = nullptr;   // malloc'd, `size` bytes used of `capacity`
  std::size_t size = 0;
  std::size_t capacity = 0;
  bool out_of_memory = false;
};

bool allocation_allowed() { return base::take_one_of(render_allocations_left); }

bool reserve(Segment& segment, std::size_t wanted) {
  if (wanted <= segment.capacity) return true;
  std::size_t capacity = segment.capacity * 2;
  if (capacity < wanted) capacity = wanted;
  if (!allocation_allowed()) return false;
  void* grown = std::realloc(segment.text, capacity);
  if (grown == nullptr) return false;
  segment.text = static_cast<char*>(grown);
  segment.capacity = capacity;
  return true;
}

// The write function of a segment's stream: keeps every byte or, out of
// memory, refuses this and every later write.
ssize_t keep_bytes(void* cookie, const char* data, std::size_t size) {
  Segment& segment = *static_cast<Segment*>(cookie);
  if (segment.out_of_memory || !reserve(segment, segment.size + size)) {
    segment.out_of_memory = true;
    return -1;
  }
  std::memcpy(segment.text + segment.size, data, size);
  segment.size += size;
  return static_cast<ssize_t>(size);
}

std::FILE* open_segment_stream(Segment& segment) {
  if (!allocation_allowed()) return nullptr;
  std::FILE* stream = ::fopencookie(&segment, "w", {nullptr, keep_bytes, nullptr, nullptr});
  // Unbuffered: each flush of the output buffer reaches the segment at once.
  if (stream != nullptr) (void)std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

// A segment's rows into its memory; out of memory, none of them.
void render_segment(SegmentRun& run, Segment& segment, std::size_t index) {
  std::FILE* stream = open_segment_stream(segment);
  if (stream == nullptr) {
    segment.out_of_memory = true;
    return;
  }
  OutputBuffer& b = out_buffer();
  b.set_target(stream, false);
  segment.rows = run.write_segment(index, nullptr);
  b.flush();
  b.set_target(nullptr, false);
  (void)std::fclose(stream);
}

// What the helpers do: render a segment into memory of its own.
class SegmentWork final : public base::PipelineWork {
 public:
  SegmentWork(SegmentRun& run, Segment* segments) : run_(run), segments_(segments) {}
  bool work(std::size_t index) override {
    render_segment(run_, segments_[index], index);
    return !segments_[index].out_of_memory;
  }

 private:
  SegmentRun& run_;
  Segment* segments_;
};

}  // namespace

std::atomic<long> render_allocations_left{-1};

int render_thread_count() {
  if (render_threads > 0) return render_threads;
  const long cores = base::usable_cores();
  return cores >= max_render_threads ? max_render_threads : (cores > 1 ? static_cast<int>(cores) : 1);
}

void set_render_threads(int threads) {
  render_threads = threads > 0 ? (threads < max_render_threads ? threads : max_render_threads) : 0;
}

void write_segments(SegmentRun& run, std::size_t count, int threads, std::int32_t& rows_printed) {
  const int helpers_wanted =
      threads > max_render_threads ? max_render_threads - 1 : (threads > 1 ? threads - 1 : 0);
  Segment* segments = nullptr;
  if (helpers_wanted > 0 && !base::serial() && allocation_allowed())
    segments = new (std::nothrow) Segment[count];
  SegmentWork work(run, segments);
  base::OrderedPipeline pipeline;
  // The segment being written and a few dozen past it: enough that no
  // helper waits, little enough that their memory stays small.
  if (segments == nullptr ||
      !pipeline.start(work, count, helpers_wanted,
                      4 * static_cast<std::size_t>(helpers_wanted + 1))) {
    for (std::size_t s = 0; s < count; ++s) (void)run.write_segment(s, &rows_printed);
    delete[] segments;
    return;
  }
  for (std::size_t s = 0; s < count; ++s) {
    Segment& segment = segments[s];
    // A segment no helper took, or one whose helper ran out of memory, is
    // written here as the output has it.
    if (pipeline.take(s) == base::OrderedPipeline::Turn::yours) {
      (void)run.write_segment(s, &rows_printed);
    } else if (segment.rows > 0) {
      if (rows_printed == 0) run.write_head();
      rows_printed += static_cast<std::int32_t>(segment.rows);
      out_buffer().put(std::string_view(segment.text, segment.size));
    }
    std::free(segment.text);
    segment.text = nullptr;
    pipeline.finish();
  }
  pipeline.stop();
  delete[] segments;
}

}  // namespace audit::events
