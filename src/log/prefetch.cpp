#include "log/prefetch.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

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

int configured_workers() {
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cores > 1 ? 2 : 0;
}

}  // namespace

// Guarded by the plan's mutex, but for `path`, which never changes.
class PrefetchedFile {
 public:
  explicit PrefetchedFile(std::string p) : path(std::move(p)) {}
  PrefetchedFile(const PrefetchedFile&) = delete;
  PrefetchedFile& operator=(const PrefetchedFile&) = delete;
  ~PrefetchedFile() { drop_chunks(); }

  // Called with the plan's mutex held.
  void drop_chunks();

  const std::string path;
  std::deque<Chunk> chunks;
  bool started = false;     // a worker took it
  bool done = false;        // its worker is finished with it
  bool failed = false;      // its worker ran out of memory or was stopped
  bool released = false;    // the reader gave it back, or it was passed over
  bool claimed = false;     // handed to a reader
  bool orphaned = false;    // the plan stopped while a reader held it
};

namespace {

struct Plan {
  std::mutex mutex;
  std::condition_variable work;  // workers wait for a file to start or for room
  std::condition_variable data;  // the reader waits for a chunk or the end
  std::vector<std::unique_ptr<PrefetchedFile>> files;
  std::size_t next_claim = 0;  // files before it were claimed or passed over
  bool stopping = false;
  std::vector<pthread_t> threads;
  std::vector<unsigned char*> free_chunks;
};

// Made at the first plan and never destroyed: a worker still running when
// the process ends must not find its plan gone.
Plan* plan = nullptr;
int workers = -1;  // not decided yet

// With the plan's mutex held; null when memory runs out.
unsigned char* take_chunk_buffer(Plan& p, std::size_t size) {
  if (size > chunk_capacity || chunk_buffers_left == 0) return nullptr;
  if (chunk_buffers_left > 0) --chunk_buffers_left;
  if (!p.free_chunks.empty()) {
    unsigned char* buffer = p.free_chunks.back();
    p.free_chunks.pop_back();
    return buffer;
  }
  // The reader's lines may be followed by the padding of a stream's block.
  auto* buffer = static_cast<unsigned char*>(std::malloc(chunk_capacity + LogStream::block_padding));
  if (buffer != nullptr) std::memset(buffer + chunk_capacity, 0, LogStream::block_padding);
  return buffer;
}

void put_chunk_buffer(Plan& p, unsigned char* buffer) {
  if (buffer == nullptr) return;
  p.free_chunks.push_back(buffer);  // room for every buffer is reserved with the plan
}

// Files the workers may start: the file being read (claimed last) and
// `files_ahead` more; before the first claim the first file stands in for
// the one being read.
PrefetchedFile* next_to_start(Plan& p) {
  const std::size_t reading = p.next_claim > 0 ? p.next_claim - 1 : 0;
  for (std::size_t i = reading; i < p.files.size() && i <= reading + files_ahead; ++i) {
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
  LogStream stream = LogStream::inflate_gzip(file.path.c_str());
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
      return file.released || p.stopping || file.chunks.size() < chunks_waiting_limit;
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
    file.chunks.push_back({copy, size});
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

void PrefetchedFile::drop_chunks() {
  for (const Chunk& c : chunks) put_chunk_buffer(*plan, c.data);
  chunks.clear();
}

void set_prefetch_workers(int n) { workers = n < 0 ? -1 : n; }

void prefetch_day_files(const std::vector<std::string>& paths) {
  stop_prefetch();
  if (workers < 0) workers = configured_workers();
  if (workers == 0 || paths.empty()) return;
  if (plan == nullptr) {
    plan = new (std::nothrow) Plan;
    if (plan == nullptr) return;
  }
  Plan& p = *plan;
  // Every chunk that can exist at once: two files of waiting chunks, one
  // being filled by each worker, one being read.
  const std::size_t most_chunks = 2 * chunks_waiting_limit + 4;
  if (p.free_chunks.capacity() < most_chunks) p.free_chunks.reserve(most_chunks);
  for (const std::string& path : paths) {
    auto file = std::unique_ptr<PrefetchedFile>(new (std::nothrow) PrefetchedFile(path));
    if (file == nullptr) break;
    p.files.push_back(std::move(file));
  }
  for (int i = 0; i < workers; ++i) {
    pthread_t thread;
    if (!start_helper_thread(thread, work, &p)) break;
    p.threads.push_back(thread);
  }
  // Without a worker nothing would ever arrive: the reader inflates itself.
  if (p.threads.empty()) p.files.clear();
}

void stop_prefetch() {
  if (plan == nullptr) return;
  Plan& p = *plan;
  {
    std::lock_guard lock(p.mutex);
    p.stopping = true;
    p.work.notify_all();
  }
  for (pthread_t thread : p.threads) ::pthread_join(thread, nullptr);
  p.threads.clear();
  // A file still being read is freed when its reader gives it back.
  for (std::unique_ptr<PrefetchedFile>& file : p.files) {
    if (file->claimed && !file->released) {
      if (!file->done) file->failed = true;  // never started
      file->done = true;
      file->orphaned = true;
      (void)file.release();
    }
  }
  p.files.clear();
  p.next_claim = 0;
  p.stopping = false;
}

PrefetchedFile* claim_prefetched(const char* path) {
  if (plan == nullptr) return nullptr;
  Plan& p = *plan;
  std::lock_guard lock(p.mutex);
  std::size_t i = p.next_claim;
  while (i < p.files.size() && p.files[i]->path != path) ++i;
  if (i == p.files.size()) return nullptr;
  for (std::size_t j = p.next_claim; j < i; ++j) {
    p.files[j]->released = true;
    p.files[j]->drop_chunks();
  }
  p.next_claim = i + 1;
  p.files[i]->claimed = true;
  p.work.notify_all();
  return p.files[i].get();
}

ChunkResult next_chunk(PrefetchedFile* file, unsigned char*& data, std::size_t& size) {
  Plan& p = *plan;
  std::unique_lock lock(p.mutex);
  p.data.wait(lock, [&] { return !file->chunks.empty() || file->done; });
  if (!file->chunks.empty()) {
    const Chunk c = file->chunks.front();
    file->chunks.pop_front();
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
