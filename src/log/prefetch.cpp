#include "log/prefetch.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "base/cores.h"
#include "log/helper_thread.h"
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

// Guarded by the plan's mutex, but for `path`, which never changes.
class PrefetchedFile {
 public:
  explicit PrefetchedFile(char* p) : path(p) {}
  PrefetchedFile(const PrefetchedFile&) = delete;
  PrefetchedFile& operator=(const PrefetchedFile&) = delete;
  ~PrefetchedFile() {
    drop_chunks();
    delete[] path;
  }

  // Called with the plan's mutex held.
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
  // The decoded blocks waiting for the reader, oldest at `first`.
  std::array<Chunk, chunks_waiting_limit> ring{};
  std::size_t first = 0;
  std::size_t waiting = 0;
  bool started = false;     // a worker took it
  bool done = false;        // its worker is finished with it
  bool failed = false;      // its worker ran out of memory or was stopped
  bool released = false;    // the reader gave it back, or it was passed over
  bool claimed = false;     // handed to a reader
  bool orphaned = false;    // the plan stopped while a reader held it
};

namespace {

// Nothing here grows while the workers run: the list of files is made before
// they start, and the threads and free chunks have their places fixed.
struct Plan {
  std::mutex mutex;
  std::condition_variable work;  // workers wait for a file to start or for room
  std::condition_variable data;  // the reader waits for a chunk or the end
  PrefetchedFile** files = nullptr;  // `file_count` planned, room for `file_capacity`
  std::size_t file_count = 0;
  std::size_t file_capacity = 0;
  bool cut = false;            // memory ran out while planning: no more files
  std::size_t next_claim = 0;  // files before it were claimed or passed over
  bool stopping = false;
  std::array<pthread_t, max_prefetch_workers> threads{};
  std::size_t thread_count = 0;
  std::array<unsigned char*, free_chunks_limit> free_chunks{};
  std::size_t free_count = 0;
};

// Made at the first plan and never destroyed: a worker still running when
// the process ends must not find its plan gone.
Plan* plan = nullptr;
int workers = -1;  // not decided yet

// With the plan's mutex held; null when memory runs out.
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

// Files the workers may start: the file being read (claimed last) and
// `files_ahead` more; before the first claim the first file stands in for
// the one being read.
PrefetchedFile* next_to_start(Plan& p) {
  const std::size_t reading = p.next_claim > 0 ? p.next_claim - 1 : 0;
  for (std::size_t i = reading; i < p.file_count && i <= reading + files_ahead; ++i) {
    PrefetchedFile& f = *p.files[i];
    if (!f.started && !f.released) return &f;
  }
  return nullptr;
}

void finish(Plan& p, PrefetchedFile& file, bool failed) {
  std::lock_guard lock(p.mutex);
  file.done = true;
  file.failed = failed;
  p.data.notify_all();
}

void inflate_into(Plan& p, PrefetchedFile& file) {
  LogStream stream = LogStream::inflate_gzip(file.path);
  if (!stream.ok()) {
    finish(p, file, true);
    return;
  }
  bool cut = false;  // stopped before the end: the reader inflates the rest
  for (;;) {
    const unsigned char* bytes = nullptr;
    const std::size_t size = stream.read_block(bytes);
    if (size == 0) break;
    std::unique_lock lock(p.mutex);
    p.work.wait(lock, [&] {
      return file.released || p.stopping || file.has_room();
    });
    if (file.released || p.stopping) {
      cut = !file.released;
      break;
    }
    unsigned char* copy = take_chunk_buffer(p, size);
    lock.unlock();
    if (copy == nullptr) {
      finish(p, file, true);
      return;
    }
    std::memcpy(copy, bytes, size);
    // The reader scans a little past the chunk's end (see next_line).
    std::memset(copy + size, 0, LogStream::block_padding);
    lock.lock();
    if (file.released || p.stopping) {
      put_chunk_buffer(p, copy);
      cut = !file.released;
      break;
    }
    file.push_chunk({copy, size});
    p.data.notify_all();
  }
  finish(p, file, cut);
}

void* work(void* arg) {
  Plan& p = *static_cast<Plan*>(arg);
  std::unique_lock lock(p.mutex);
  for (;;) {
    if (p.stopping) return nullptr;
    PrefetchedFile* file = next_to_start(p);
    if (file == nullptr) {
      p.work.wait(lock);
      continue;
    }
    file->started = true;
    lock.unlock();
    inflate_into(p, *file);
    lock.lock();
  }
}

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
  if (p.thread_count > 0) stop_prefetch();  // a new plan replaces the running one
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
  PrefetchedFile* file = copy != nullptr ? new_for_plan<PrefetchedFile>(copy) : nullptr;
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
    if (file->claimed && !file->released) {
      if (!file->done) file->failed = true;  // never started
      file->done = true;
      file->orphaned = true;
    } else {
      delete file;
    }
  }
  delete[] p.files;
  p.files = nullptr;
  p.file_count = p.file_capacity = 0;
  p.next_claim = 0;
  p.cut = false;
}

}  // namespace

void start_prefetch() {
  if (plan == nullptr) return;
  Plan& p = *plan;
  if (p.thread_count > 0 || p.file_count == 0) return;
  for (int i = 0; i < workers; ++i) {
    if (!start_helper_thread(p.threads[p.thread_count], work, &p)) break;
    ++p.thread_count;
  }
  // Without a worker nothing would ever arrive: the reader inflates itself.
  if (p.thread_count == 0) clear_files(p);
}

void stop_prefetch() {
  if (plan == nullptr) return;
  Plan& p = *plan;
  {
    std::lock_guard lock(p.mutex);
    p.stopping = true;
    p.work.notify_all();
  }
  for (std::size_t i = 0; i < p.thread_count; ++i) ::pthread_join(p.threads[i], nullptr);
  p.thread_count = 0;
  clear_files(p);
  p.stopping = false;
}

PrefetchedFile* claim_prefetched(const char* path) {
  if (plan == nullptr) return nullptr;
  Plan& p = *plan;
  std::lock_guard lock(p.mutex);
  std::size_t i = p.next_claim;
  while (i < p.file_count && std::strcmp(p.files[i]->path, path) != 0) ++i;
  if (i == p.file_count) return nullptr;
  for (std::size_t j = p.next_claim; j < i; ++j) {
    p.files[j]->released = true;
    p.files[j]->drop_chunks();
  }
  p.next_claim = i + 1;
  p.files[i]->claimed = true;
  p.work.notify_all();
  return p.files[i];
}

ChunkResult next_chunk(PrefetchedFile* file, unsigned char*& data, std::size_t& size) {
  Plan& p = *plan;
  std::unique_lock lock(p.mutex);
  p.data.wait(lock, [&] { return file->waiting > 0 || file->done; });
  if (file->waiting > 0) {
    const Chunk c = file->pop_chunk();
    p.work.notify_all();
    data = c.data;
    size = c.size;
    return ChunkResult::data;
  }
  return file->failed ? ChunkResult::failed : ChunkResult::end;
}
void give_back_chunk(unsigned char* data) {
  if (data == nullptr) return;
  std::lock_guard lock(plan->mutex);
  put_chunk_buffer(*plan, data);
}

void release_prefetched(PrefetchedFile* file) {
  Plan& p = *plan;
  std::lock_guard lock(p.mutex);
  file->released = true;
  file->drop_chunks();
  p.work.notify_all();
  if (file->orphaned) delete file;
}

}  // namespace audit::log
