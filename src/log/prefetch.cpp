#include "log/prefetch.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/cores.h"
#include "base/ordered_pipeline.h"
#include "log/log_stream.h"

namespace audit::log {

namespace {

struct Chunk {
  unsigned char* data;
  std::size_t size;
};

// A worker keeps at most this many decoded blocks of one file waiting, and
// works at most one file ahead of the one being read; chunk buffers go back
// to a free list rather than to malloc, whose arenas would otherwise spread
// with every day handed between threads. The memory of a walk then stays the
// same whether it reads three days or a year.
constexpr std::size_t chunks_waiting_limit = 4;
constexpr std::size_t files_ahead = 1;
constexpr std::size_t chunk_capacity = 256 * 1024;  // a decoded block at most
// Every chunk buffer that can be out at once: the waiting chunks of the files
// being worked on, one being filled by each worker and one being read. The
// free list has room for them all; a buffer beyond them goes back to malloc.
constexpr std::size_t free_chunks_limit =
    (files_ahead + 1) * chunks_waiting_limit + max_prefetch_workers + 1;

int configured_workers() {
  const long cores = base::usable_cores();
  return cores > 1 ? 2 : 0;
}

// new (std::nothrow) for the plan's own records; a test may make it fail.
template <typename T, typename... Args>
T* new_for_plan(Args&&... args) {
  if (plan_allocations_left == 0) return nullptr;
  if (plan_allocations_left > 0) --plan_allocations_left;
  return new (std::nothrow) T(std::forward<Args>(args)...);
}

template <typename T>
T* new_array_for_plan(std::size_t count) {
  if (plan_allocations_left == 0) return nullptr;
  if (plan_allocations_left > 0) --plan_allocations_left;
  return new (std::nothrow) T[count];
}

}  // namespace

// Guarded by the pipeline's lock, but for `path`, which never changes.
class PrefetchedFile {
 public:
  PrefetchedFile(char* p, std::size_t i) : path(p), item(i) {}
  PrefetchedFile(const PrefetchedFile&) = delete;
  PrefetchedFile& operator=(const PrefetchedFile&) = delete;
  ~PrefetchedFile() {
    drop_chunks();
    delete[] path;
  }

  // Called with the pipeline's lock held.
  void drop_chunks();
  [[nodiscard]] bool has_room() const { return waiting < chunks_waiting_limit; }
  void push_chunk(const Chunk& c) { ring[(first + waiting++) % chunks_waiting_limit] = c; }
  Chunk pop_chunk() {
    const Chunk c = ring[first];
    first = (first + 1) % chunks_waiting_limit;
    --waiting;
    return c;
  }

  char* const path;  // owned
  const std::size_t item;  // in the plan's pipeline
  // The decoded blocks waiting for the reader, oldest at `first`.
  std::array<Chunk, chunks_waiting_limit> ring{};
  std::size_t first = 0;
  std::size_t waiting = 0;
  bool done = false;      // its worker is finished with it
  bool failed = false;    // its worker ran out of memory or was stopped before the end
  bool orphaned = false;  // the plan stopped while the reader held it
};

namespace {

class Inflater final : public base::PipelineWork {
 public:
  bool work(std::size_t item) override;
};

// Nothing here grows while the workers run: the list of files is made before
// they start, and the free chunks have their places fixed.
struct Plan {
  base::OrderedPipeline pipeline;  // an item a file; its lock guards the rest
  Inflater inflater;
  PrefetchedFile** files = nullptr;  // `file_count` planned, room for `file_capacity`
  std::size_t file_count = 0;
  std::size_t file_capacity = 0;
  bool cut = false;            // memory ran out while planning: no more files
  std::size_t next_claim = 0;  // the reader's next file: the ones before were claimed or passed over
  bool running = false;        // the pipeline has workers
  PrefetchedFile* holding = nullptr;  // claimed by the reader and not given back
  std::array<unsigned char*, free_chunks_limit> free_chunks{};
  std::size_t free_count = 0;
};

// Made at the first plan and never destroyed: a stream still holding a
// chunk when the process ends must not find its plan gone.
Plan* plan = nullptr;
int workers = -1;  // not decided yet

// With the pipeline's lock held; null when memory runs out.
unsigned char* take_chunk_buffer(Plan& p, std::size_t size) {
  if (size > chunk_capacity || chunk_buffers_left == 0) return nullptr;
  if (chunk_buffers_left > 0) --chunk_buffers_left;
  if (p.free_count > 0) return p.free_chunks[--p.free_count];
  // The reader's lines may be followed by the padding of a stream's block.
  auto* buffer = static_cast<unsigned char*>(std::malloc(chunk_capacity + LogStream::block_padding));
  if (buffer != nullptr) std::memset(buffer + chunk_capacity, 0, LogStream::block_padding);
  return buffer;
}

void put_chunk_buffer(Plan& p, unsigned char* buffer) {
  if (buffer == nullptr) return;
  if (p.free_count < p.free_chunks.size()) {
    p.free_chunks[p.free_count++] = buffer;
  } else {
    std::free(buffer);
  }
}

// The file's decoded blocks, in order, until its end, until the reader
// passes it over or gives it back, or until the plan stops; false when it
// ended short of the file's end for a reason the reader must make up for.
bool inflate_into(Plan& p, PrefetchedFile& file) {
  base::OrderedPipeline& line = p.pipeline;
  bool cut = false;  // memory ran out, or stopped before the end: the reader inflates the rest
  LogStream stream = LogStream::inflate_gzip(file.path);
  if (!stream.ok()) cut = true;
  while (!cut) {
    const unsigned char* bytes = nullptr;
    const std::size_t size = stream.read_block(bytes);
    if (size == 0) break;
    auto held = line.lock();
    line.wait(held, [&] { return line.passed(file.item) || file.has_room(); });
    if (line.passed(file.item)) break;  // nobody wants the rest
    if (line.stopping()) {
      cut = true;
      break;
    }
    unsigned char* copy = take_chunk_buffer(p, size);
    held.unlock();
    if (copy == nullptr) {
      cut = true;
      break;
    }
    std::memcpy(copy, bytes, size);
    // The reader scans a little past the chunk's end (see next_line).
    std::memset(copy + size, 0, LogStream::block_padding);
    held.lock();
    if (line.passed(file.item) || line.stopping()) {
      put_chunk_buffer(p, copy);
      cut = !line.passed(file.item);
      break;
    }
    file.push_chunk({copy, size});
    line.notify();
  }
  {
    auto held = line.lock();
    file.done = true;
    file.failed = cut;
  }
  line.notify();
  return !cut;
}

bool Inflater::work(std::size_t item) { return inflate_into(*plan, *plan->files[item]); }

}  // namespace

long chunk_buffers_left = -1;
long plan_allocations_left = -1;

void PrefetchedFile::drop_chunks() {
  while (waiting > 0) put_chunk_buffer(*plan, pop_chunk().data);
}

void set_prefetch_workers(int n) {
  workers = n < 0 ? -1 : (n > max_prefetch_workers ? max_prefetch_workers : n);
}

void plan_day_file(const char* path) {
  if (workers < 0) workers = configured_workers();
  if (workers == 0) return;
  if (plan == nullptr) {
    plan = new_for_plan<Plan>();
    if (plan == nullptr) return;
  }
  Plan& p = *plan;
  if (p.running) stop_prefetch();  // a new plan replaces the running one
  if (p.cut) return;
  if (p.file_count == p.file_capacity) {
    const std::size_t capacity = p.file_capacity != 0 ? 2 * p.file_capacity : 64;
    PrefetchedFile** grown = new_array_for_plan<PrefetchedFile*>(capacity);
    if (grown == nullptr) {
      p.cut = true;
      return;
    }
    if (p.file_count > 0) std::memcpy(grown, p.files, p.file_count * sizeof *grown);
    delete[] p.files;
    p.files = grown;
    p.file_capacity = capacity;
  }
  const std::size_t length = std::strlen(path);
  char* copy = new_array_for_plan<char>(length + 1);
  PrefetchedFile* file = copy != nullptr ? new_for_plan<PrefetchedFile>(copy, p.file_count) : nullptr;
  if (file == nullptr) {
    delete[] copy;
    p.cut = true;
    return;
  }
  std::memcpy(copy, path, length + 1);
  p.files[p.file_count++] = file;
}

namespace {

// Frees the plan's files, but for one a reader still holds: that one is
// freed when its reader gives it back. The workers are gone.
void clear_files(Plan& p) {
  for (std::size_t i = 0; i < p.file_count; ++i) {
    PrefetchedFile* file = p.files[i];
    if (file == p.holding) {
      file->orphaned = true;
    } else {
      delete file;
    }
  }
  delete[] p.files;
  p.files = nullptr;
  p.file_count = p.file_capacity = 0;
  p.next_claim = 0;
  p.holding = nullptr;
  p.cut = false;
}

}  // namespace

void start_prefetch() {
  if (plan == nullptr) return;
  Plan& p = *plan;
  if (p.running || p.file_count == 0) return;
  // The file being read and the next one: inflating further ahead would only
  // hold memory, the reader being the slower. A file the reader opens before
  // a worker took it waits for the next free worker, which inflates it while
  // the reader parses, as for any other.
  p.running = p.pipeline.start(p.inflater, p.file_count, workers, files_ahead + 1,
                               base::OrderedPipeline::Unclaimed::helpers);
  // Without a worker nothing would ever arrive: the reader inflates itself.
  if (!p.running) clear_files(p);
}

void stop_prefetch() {
  if (plan == nullptr) return;
  Plan& p = *plan;
  // The workers see the stop and end; a file cut short is marked failed,
  // and its reader inflates the rest.
  p.pipeline.stop();
  clear_files(p);
  p.running = false;
}

PrefetchedFile* claim_prefetched(const char* path) {
  if (plan == nullptr || !plan->running) return nullptr;
  Plan& p = *plan;
  std::size_t i = p.next_claim;
  while (i < p.file_count && std::strcmp(p.files[i]->path, path) != 0) ++i;
  if (i == p.file_count) return nullptr;
  const std::size_t passed_from = p.next_claim;
  p.next_claim = i + 1;
  const bool prefetched = p.pipeline.begin(i) == base::OrderedPipeline::Turn::helper;
  // The files passed over may hold chunks their workers made before.
  auto held = p.pipeline.lock();
  for (std::size_t j = passed_from; j < i; ++j) p.files[j]->drop_chunks();
  if (!prefetched) return nullptr;
  p.holding = p.files[i];
  return p.holding;
}

ChunkResult next_chunk(PrefetchedFile* file, unsigned char*& data, std::size_t& size) {
  Plan& p = *plan;
  auto held = p.pipeline.lock();
  // Only this thread stops the plan, and a file of a stopped plan is done.
  p.pipeline.wait(held, [&] { return file->waiting > 0 || file->done; });
  if (file->waiting > 0) {
    const Chunk c = file->pop_chunk();
    p.pipeline.notify();
    data = c.data;
    size = c.size;
    return ChunkResult::data;
  }
  return file->failed ? ChunkResult::failed : ChunkResult::end;
}

void give_back_chunk(unsigned char* data) {
  if (data == nullptr) return;
  auto held = plan->pipeline.lock();
  put_chunk_buffer(*plan, data);
}

void release_prefetched(PrefetchedFile* file) {
  Plan& p = *plan;
  if (!file->orphaned) {
    // Its worker, if still at it, stops at its next chunk.
    p.holding = nullptr;
    p.pipeline.finish();
  }
  auto held = p.pipeline.lock();
  file->drop_chunks();
  if (file->orphaned) delete file;
}

}  // namespace audit::log
