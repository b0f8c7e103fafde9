#include "events/parallel_render.h"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/cores.h"
#include "base/run_settings.h"
#include "events/html.h"
#include "log/helper_thread.h"

namespace audit::events {

namespace {

int render_threads = 0;

// A segment's rendered rows. A helper writes it while it has it; the calling
// thread reads it once the helper marked it rendered.
struct Segment {
  std::size_t rows = 0;   // rows in `text`
  char* text = nullptr;   // malloc'd, `size` bytes used of `capacity`
  std::size_t size = 0;
  std::size_t capacity = 0;
  bool out_of_memory = false;
  bool rendered = false;  // by a helper
};

bool allocation_allowed() {
  long left = render_allocations_left.load(std::memory_order_relaxed);
  for (;;) {
    if (left < 0) return true;
    if (left == 0) return false;
    if (render_allocations_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
      return true;
  }
}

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

// The segments of a walk and who has them: helpers claim them in order, at
// most `window` past the one the calling thread writes next.
struct SegmentWalk {
  SegmentRun* run = nullptr;
  Segment* segments = nullptr;  // one a segment
  std::size_t count = 0;
  std::size_t window = 0;
  std::size_t next_claim = 0;
  std::size_t written = 0;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t rendered = PTHREAD_COND_INITIALIZER;
  pthread_cond_t room = PTHREAD_COND_INITIALIZER;
};

// A segment's rows into its memory; out of memory, none of them.
void render_segment(SegmentRun& run, Segment& segment, std::size_t index) {
  std::FILE* stream = open_segment_stream(segment);
  if (stream == nullptr) {
    segment.out_of_memory = true;
    return;
  }
  OutputBuffer& b = out_buffer();
  b.set_target(stream, false);
  segment.rows = run.write_segment(index, false);
  b.flush();
  b.set_target(nullptr, false);
  (void)std::fclose(stream);
}

void* walk_segments(void* argument) {
  SegmentWalk& w = *static_cast<SegmentWalk*>(argument);
  pthread_mutex_lock(&w.lock);
  for (;;) {
    while (w.next_claim < w.count && w.next_claim >= w.written + w.window)
      pthread_cond_wait(&w.room, &w.lock);
    if (w.next_claim >= w.count) break;
    const std::size_t index = w.next_claim++;
    pthread_mutex_unlock(&w.lock);
    render_segment(*w.run, w.segments[index], index);
    pthread_mutex_lock(&w.lock);
    w.segments[index].rendered = true;
    pthread_cond_broadcast(&w.rendered);
  }
  pthread_mutex_unlock(&w.lock);
  return nullptr;
}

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

void write_segments(SegmentRun& run, std::size_t count, int threads) {
  const std::size_t helpers_wanted =
      threads > max_render_threads ? max_render_threads - 1 : (threads > 1 ? threads - 1 : 0);
  SegmentWalk w;
  if (helpers_wanted > 0 && allocation_allowed())
    w.segments = new (std::nothrow) Segment[count];
  if (w.segments == nullptr) {
    for (std::size_t s = 0; s < count; ++s) (void)run.write_segment(s, true);
    return;
  }
  w.run = &run;
  w.count = count;
  w.window = 4 * (helpers_wanted + 1);
  std::array<pthread_t, max_render_threads> helpers;
  std::size_t started = 0;
  while (started < helpers_wanted && log::start_helper_thread(helpers[started], walk_segments, &w))
    ++started;
  for (std::size_t s = 0; s < count; ++s) {
    Segment& segment = w.segments[s];
    pthread_mutex_lock(&w.lock);
    const bool mine = w.next_claim == s;
    if (mine) {
      ++w.next_claim;
    } else {
      while (!segment.rendered) pthread_cond_wait(&w.rendered, &w.lock);
    }
    pthread_mutex_unlock(&w.lock);
    if (mine || segment.out_of_memory) {
      (void)run.write_segment(s, true);
    } else if (segment.rows > 0) {
      if (base::run_settings.rows_printed == 0) run.write_head();
      base::run_settings.rows_printed += static_cast<std::int32_t>(segment.rows);
      out_buffer().put(std::string_view(segment.text, segment.size));
    }
    std::free(segment.text);
    segment.text = nullptr;
    pthread_mutex_lock(&w.lock);
    w.written = s + 1;
    pthread_cond_broadcast(&w.room);
    pthread_mutex_unlock(&w.lock);
  }
  for (std::size_t i = 0; i < started; ++i) ::pthread_join(helpers[i], nullptr);
  delete[] w.segments;
}

}  // namespace audit::events
