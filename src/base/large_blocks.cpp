#include "base/large_blocks.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/cores.h"

namespace audit::base {

namespace {

constexpr std::size_t page = 4096;

// Fresh anonymous memory of `size` bytes (a multiple of the page). No
// huge-page advice: on a virtual machine whose host backs memory when it is
// first touched, a fresh huge page costs far more than the small pages it
// replaces (the report of every SMS number spent two to five seconds of
// system time with it, under one without), which outweighs the TLB misses
// of a walk in hash order.
void* map_fresh(std::size_t size) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

std::size_t mapped_size(std::size_t bytes) { return (bytes + page - 1) & ~(page - 1); }

void* map_block() { return map_fresh(large_block_size); }

void touch(void* memory, std::size_t size) {
  auto* bytes = static_cast<volatile unsigned char*>(memory);
  for (std::size_t at = 0; at < size; at += page) bytes[at] = 0;
}

// A table that asks for a second block keeps growing: a helper maps the next
// ones and touches every page of them, so that the kernel clears the memory
// on the helper's time rather than on the table's (clearing fresh pages is
// most of the cost of a table of millions of entries). The one instance owns
// its thread and the memory made ready; stop() joins the thread.
class MemoryHelper {
 public:
  void* take_block();
  void prepare(std::size_t size);
  void* take_region(std::size_t size);
  // Joins the thread, unmaps what it made that nobody took, and starts
  // afresh at the next request (the cores and the serial switch read again).
  void reset();
  [[nodiscard]] bool running() {
    pthread_mutex_lock(&lock_);
    const bool running = running_;
    pthread_mutex_unlock(&lock_);
    return running;
  }

 private:
  static constexpr int depth = 4;
  static constexpr int region_slots = 4;
  // Regions for indexes that will soon grow: asked for (size set), being
  // made (busy), then ready (memory set). One a size.
  struct Region {
    std::size_t size = 0;
    void* memory = nullptr;
    bool busy = false;
  };

  static void* run(void* self);
  void provide();
  // With the lock held.
  void start_once();
  Region* wanted_region();
  Region* region_of(std::size_t size);

  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wanted_ = PTHREAD_COND_INITIALIZER;
  pthread_cond_t region_done_ = PTHREAD_COND_INITIALIZER;
  void* ready_[depth] = {};
  int ready_count_ = 0;
  Region regions_[region_slots];
  bool started_ = false;    // the thread was asked for (it may have failed to start)
  bool running_ = false;    // a thread to join
  bool exhausted_ = false;  // it ran out of memory: blocks are mapped on demand
  bool stopping_ = false;
  // false on one core and in a serial run: no blocks, the tables allocate
  // their own; in a serial run the caller maps whatever it asks for.
  bool helped_ = true;
  pthread_t thread_{};
};

MemoryHelper memory_helper;

MemoryHelper::Region* MemoryHelper::wanted_region() {
  for (Region& r : regions_) {
    if (r.size != 0 && r.memory == nullptr && !r.busy) return &r;
  }
  return nullptr;
}

MemoryHelper::Region* MemoryHelper::region_of(std::size_t size) {
  for (Region& r : regions_) {
    if (r.size == size) return &r;
  }
  return nullptr;
}

void* MemoryHelper::run(void* self) {
  static_cast<MemoryHelper*>(self)->provide();
  return nullptr;
}

void MemoryHelper::provide() {
  pthread_mutex_lock(&lock_);
  for (;;) {
    while (!stopping_ && (exhausted_ || ready_count_ == depth) && wanted_region() == nullptr)
      pthread_cond_wait(&wanted_, &lock_);
    if (stopping_) break;
    if (Region* r = wanted_region()) {
      const std::size_t size = r->size;
      r->busy = true;
      pthread_mutex_unlock(&lock_);
      void* memory = map_fresh(size);
      if (memory != nullptr) touch(memory, size);
      pthread_mutex_lock(&lock_);
      r->busy = false;
      r->memory = memory;
      if (memory == nullptr) r->size = 0;
      pthread_cond_broadcast(&region_done_);
      continue;
    }
    pthread_mutex_unlock(&lock_);
    void* block = map_block();
    if (block != nullptr) touch(block, large_block_size);
    pthread_mutex_lock(&lock_);
    if (block == nullptr) {
      exhausted_ = true;
    } else {
      ready_[ready_count_++] = block;
    }
  }
  pthread_mutex_unlock(&lock_);
}

void MemoryHelper::start_once() {
  if (started_) return;
  started_ = true;
  // On one core the helper would only take turns with the table's thread,
  // and fresh mappings cost more than the memory malloc recycles: the
  // tables then allocate as they would without blocks. A serial run keeps
  // the blocks but maps them on the caller's time.
  helped_ = usable_cores() > 1;
  if (!helped_ || serial()) return;
  running_ = start_thread(thread_, run, this, false);
}

void* MemoryHelper::take_block() {
  pthread_mutex_lock(&lock_);
  void* block = nullptr;
  if (ready_count_ > 0) {
    block = ready_[--ready_count_];
    pthread_cond_broadcast(&wanted_);
  } else {
    start_once();
  }
  const bool helped = helped_;
  pthread_mutex_unlock(&lock_);
  if (block == nullptr && helped) block = map_block();
  return block;
}

void MemoryHelper::prepare(std::size_t size) {
  pthread_mutex_lock(&lock_);
  start_once();
  if (running_ && region_of(size) == nullptr) {
    if (Region* free = region_of(0)) {
      free->size = size;
      pthread_cond_signal(&wanted_);
    }
  }
  pthread_mutex_unlock(&lock_);
}

void* MemoryHelper::take_region(std::size_t size) {
  void* memory = nullptr;
  pthread_mutex_lock(&lock_);
  start_once();
  if (Region* r = region_of(size)) {
    // Half made is still faster to wait for than to make again.
    while (r->busy) pthread_cond_wait(&region_done_, &lock_);
    memory = r->memory;
    *r = Region{};
  }
  const bool helped = helped_;
  pthread_mutex_unlock(&lock_);
  if (memory == nullptr && helped) memory = map_fresh(size);
  return memory;
}

void MemoryHelper::reset() {
  pthread_mutex_lock(&lock_);
  stopping_ = true;
  pthread_cond_broadcast(&wanted_);
  pthread_mutex_unlock(&lock_);
  if (running_) ::pthread_join(thread_, nullptr);
  // Only this thread is left.
  for (int i = 0; i < ready_count_; ++i) release_large_block(ready_[i]);
  ready_count_ = 0;
  for (Region& r : regions_) {
    if (r.memory != nullptr) (void)::munmap(r.memory, r.size);
    r = Region{};
  }
  started_ = running_ = exhausted_ = stopping_ = false;
  helped_ = true;
}

}  // namespace

void* allocate_large_block() { return memory_helper.take_block(); }

void release_large_block(void* block) {
  if (block != nullptr) (void)::munmap(block, large_block_size);
}

void* BlockArena::allocate(std::size_t bytes) {
  const std::size_t header = round(sizeof(Block) > granule_ ? sizeof(Block) : granule_);
  bytes = round(bytes);
  if (top_ == nullptr || top_->size - top_->used < bytes) {
    void* memory = nullptr;
    std::size_t size = pieces_ != nullptr ? pieces_->piece_size() : large_block_size;
    bool whole = false;
    if (top_ != nullptr && header + bytes <= size) {
      if (pieces_ != nullptr) {
        memory = pieces_->take();
      } else {
        memory = allocate_large_block();
        whole = true;
      }
    }
    const bool large = memory != nullptr;
    if (!large) {
      whole = false;
      const std::size_t least = pieces_ != nullptr && top_ != nullptr ? size : first_size_;
      size = header + bytes > least ? header + bytes : least;
      memory = ::operator new(size, std::nothrow);
      if (memory == nullptr) return nullptr;
    }
    top_ = new (memory) Block{top_, size, header, large, whole};
  }
  void* at = reinterpret_cast<char*>(top_) + top_->used;
  top_->used += bytes;
  return at;
}

void BlockArena::release() {
  while (top_ != nullptr) {
    Block* previous = top_->previous;
    if (top_->whole) {
      release_large_block(top_);
    } else if (!top_->large) {
      ::operator delete(top_);
    }
    top_ = previous;
  }
}

void* BlockPieces::take() {
  const std::lock_guard held(mutex_);
  if (block_count_ == 0 || next_piece_ + piece_size_ > large_block_size) {
    if (block_count_ == block_capacity_) {
      const std::size_t wanted = block_capacity_ != 0 ? 2 * block_capacity_ : 16;
      void* grown = std::realloc(blocks_, wanted * sizeof(void*));
      if (grown == nullptr) return nullptr;
      blocks_ = static_cast<void**>(grown);
      block_capacity_ = wanted;
    }
    void* block = allocate_large_block();
    if (block == nullptr) return nullptr;
    blocks_[block_count_++] = block;
    next_piece_ = 0;
  }
  void* piece = static_cast<char*>(blocks_[block_count_ - 1]) + next_piece_;
  next_piece_ += piece_size_;
  return piece;
}

void BlockPieces::release() {
  const std::lock_guard held(mutex_);
  for (std::size_t i = 0; i < block_count_; ++i) release_large_block(blocks_[i]);
  std::free(blocks_);
  blocks_ = nullptr;
  block_count_ = block_capacity_ = 0;
  next_piece_ = 0;
}

void prepare_zeroed(std::size_t bytes) { memory_helper.prepare(mapped_size(bytes)); }

void* map_zeroed(std::size_t bytes) { return memory_helper.take_region(mapped_size(bytes)); }

void reset_memory_helper() { memory_helper.reset(); }

bool memory_helper_running() { return memory_helper.running(); }

void unmap_zeroed(void* memory, std::size_t bytes) {
  if (memory != nullptr) (void)::munmap(memory, mapped_size(bytes));
}

}  // namespace audit::base
