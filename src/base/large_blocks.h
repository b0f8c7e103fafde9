// src/base/large_blocks.h: memory for the tables that grow to millions of
// small records (key-table entries, sessions) and are walked in hash order.
#pragma once

#include <cstddef>

namespace audit::base {

// Blocks are whole huge pages where the kernel grants them: a walk in hash
// order over small pages misses the TLB at nearly every record, and on a
// virtual machine each miss walks two page tables.
constexpr std::size_t large_block_size = std::size_t{4} << 20;

// A zeroed block of large_block_size bytes; null when none can be had, and
// on one core, where the caller allocates as it would without blocks.
[[nodiscard]] void* allocate_large_block();
void release_large_block(void* block);

// Zeroed memory of `bytes` for a large index, faulted in already when
// prepare_zeroed asked for that size before; null when none can be had, and
// on one core (the caller then allocates its own).
[[nodiscard]] void* map_zeroed(std::size_t bytes);
void unmap_zeroed(void* memory, std::size_t bytes);
// Has the helper make `bytes` of zeroed memory ready for the next map_zeroed
// of that size: an index that will soon double asks for its next array.
void prepare_zeroed(std::size_t bytes);

}  // namespace audit::base
