#include "base/large_blocks.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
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
// most of the cost of a table of millions of entries).
struct Provider {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wanted = PTHREAD_COND_INITIALIZER;
  static constexpr int depth = 4;
  void* ready[depth] = {};
  int ready_count = 0;
  // Regions for indexes that will soon grow: asked for (size set), being
  // made (busy), then ready (memory set). One a size.
  struct Region {
    std::size_t size = 0;
    void* memory = nullptr;
    bool busy = false;
  };
  static constexpr int region_slots = 4;
  Region regions[region_slots];
  pthread_cond_t region_done = PTHREAD_COND_INITIALIZER;
  bool started = false;  // once it ran out of memory, blocks are mapped on demand
  bool helped = true;    // false on one core: no blocks, the tables allocate their own
};

Provider provider;

Provider::Region* wanted_region() {
  for (Provider::Region& r : provider.regions) {
    if (r.size != 0 && r.memory == nullptr && !r.busy) return &r;
  }
  return nullptr;
}

Provider::Region* region_of(std::size_t size) {
  for (Provider::Region& r : provider.regions) {
    if (r.size == size) return &r;
  }
  return nullptr;
}

void* provide(void*) {
  pthread_mutex_lock(&provider.lock);
  for (;;) {
    while (provider.ready_count == Provider::depth && wanted_region() == nullptr)
      pthread_cond_wait(&provider.wanted, &provider.lock);
    if (Provider::Region* r = wanted_region()) {
      const std::size_t size = r->size;
      r->busy = true;
      pthread_mutex_unlock(&provider.lock);
      void* memory = map_fresh(size);
      if (memory != nullptr) touch(memory, size);
      pthread_mutex_lock(&provider.lock);
      r->busy = false;
      r->memory = memory;
      if (memory == nullptr) r->size = 0;
      pthread_cond_broadcast(&provider.region_done);
      continue;
    }
    pthread_mutex_unlock(&provider.lock);
    void* block = map_block();
    if (block != nullptr) touch(block, large_block_size);
    pthread_mutex_lock(&provider.lock);
    if (block == nullptr) break;
    provider.ready[provider.ready_count++] = block;
  }
  pthread_mutex_unlock(&provider.lock);
  return nullptr;
}

void start_provider_once() {
  if (provider.started) return;
  provider.started = true;
  // On one core the helper would only take turns with the table's thread,
  // and fresh mappings cost more than the memory malloc recycles: the
  // tables then allocate as they would without blocks.
  provider.helped = usable_cores() > 1;
  pthread_t thread;
  if (provider.helped) (void)start_thread(thread, provide, nullptr, true);
}

}  // namespace

void* allocate_large_block() {
  pthread_mutex_lock(&provider.lock);
  void* block = nullptr;
  if (provider.ready_count > 0) {
    block = provider.ready[--provider.ready_count];
    pthread_cond_broadcast(&provider.wanted);
  } else {
    start_provider_once();
  }
  const bool helped = provider.helped;
  pthread_mutex_unlock(&provider.lock);
  if (block == nullptr && helped) block = map_block();
  return block;
}

void release_large_block(void* block) {
  if (block != nullptr) (void)::munmap(block, large_block_size);
}

void* BlockArena::allocate(std::size_t bytes) {
  const std::size_t header = round(sizeof(Block) > granule_ ? sizeof(Block) : granule_);
  bytes = round(bytes);
  if (top_ == nullptr || top_->size - top_->used < bytes) {
    void* memory = nullptr;
    std::size_t size = large_block_size;
    if (top_ != nullptr && header + bytes <= size) memory = allocate_large_block();
    const bool large = memory != nullptr;
    if (!large) {
      size = header + bytes > first_size_ ? header + bytes : first_size_;
      memory = ::operator new(size, std::nothrow);
      if (memory == nullptr) return nullptr;
    }
    top_ = new (memory) Block{top_, size, header, large};
  }
  void* at = reinterpret_cast<char*>(top_) + top_->used;
  top_->used += bytes;
  return at;
}

void BlockArena::release() {
  while (top_ != nullptr) {
    Block* previous = top_->previous;
    if (top_->large) {
      release_large_block(top_);
    } else {
      ::operator delete(top_);
    }
    top_ = previous;
  }
}

void prepare_zeroed(std::size_t bytes) {
  const std::size_t size = mapped_size(bytes);
  pthread_mutex_lock(&provider.lock);
  start_provider_once();
  if (provider.helped && region_of(size) == nullptr) {
    if (Provider::Region* free = region_of(0)) {
      free->size = size;
      pthread_cond_signal(&provider.wanted);
    }
  }
  pthread_mutex_unlock(&provider.lock);
}

void* map_zeroed(std::size_t bytes) {
  const std::size_t size = mapped_size(bytes);
  void* memory = nullptr;
  pthread_mutex_lock(&provider.lock);
  start_provider_once();
  if (Provider::Region* r = region_of(size)) {
    // Half made is still faster to wait for than to make again.
    while (r->busy) pthread_cond_wait(&provider.region_done, &provider.lock);
    memory = r->memory;
    *r = Provider::Region{};
  }
  const bool helped = provider.helped;
  pthread_mutex_unlock(&provider.lock);
  if (memory == nullptr && helped) memory = map_fresh(size);
  return memory;
}

void unmap_zeroed(void* memory, std::size_t bytes) {
  if (memory != nullptr) (void)::munmap(memory, mapped_size(bytes));
}

}  // namespace audit::base
