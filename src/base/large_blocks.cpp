#include "base/large_blocks.h"

#include <sys/mman.h>

#include <cstdint>

namespace audit::base {

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

}  // namespace

void* allocate_large_block() {
  // Mapped with a huge page's room to spare and trimmed to an aligned block,
  // since only aligned ranges can be huge pages.
  const std::size_t mapped = large_block_size + huge_page;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
  if (aligned > start) (void)::munmap(raw, aligned - start);
  const std::uintptr_t end = aligned + large_block_size;
  if (start + mapped > end) (void)::munmap(reinterpret_cast<void*>(end), start + mapped - end);
  void* block = reinterpret_cast<void*>(aligned);
  // Only advice: without it the block is small pages, slower but the same.
  (void)::madvise(block, large_block_size, MADV_HUGEPAGE);
  return block;
}

void release_large_block(void* block) {
  if (block != nullptr) (void)::munmap(block, large_block_size);
}

}  // namespace audit::base
