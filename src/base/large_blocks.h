// src/base/large_blocks.h: memory for the tables that grow to millions of
// small records (key-table entries, sessions) and are walked in hash order.
#pragma once

#include <cstddef>
#include <mutex>

namespace audit::base {

// Large enough that a table of millions of records asks for few of them,
// small enough that a helper has the next ones faulted in ahead of it.
constexpr std::size_t large_block_size = std::size_t{4} << 20;

// A zeroed block of large_block_size bytes, made ahead by the memory helper
// or mapped here; null when none can be had, and on one core, where the
// caller allocates as it would without blocks.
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

// The helper that makes blocks and regions ready starts at the first
// request for either (not on one core, not in a serial run: see
// base::set_serial). reset_memory_helper stops and joins it and unmaps what
// it made that nobody took; the next request starts it again. Main thread
// only, with no table asking meanwhile (the run's reset, set_serial).
void reset_memory_helper();
// Tests only: the helper's thread runs.
[[nodiscard]] bool memory_helper_running();

// Large blocks cut into pieces of one size for many arenas that fill apart,
// one a thread: each arena then leaves at most a piece unused, not a whole
// block. Any thread; the pieces live until release().
class BlockPieces {
 public:
  // `piece_size` divides large_block_size.
  explicit BlockPieces(std::size_t piece_size) : piece_size_(piece_size) {}
  BlockPieces(const BlockPieces&) = delete;
  BlockPieces& operator=(const BlockPieces&) = delete;
  [[nodiscard]] std::size_t piece_size() const { return piece_size_; }
  // A zeroed piece; null where allocate_large_block gives none.
  [[nodiscard]] void* take();
  // Every block cut so far (a table emptied for good).
  void release();

 private:
  std::mutex mutex_;
  void** blocks_ = nullptr;  // malloc'd; the newest last
  std::size_t block_count_ = 0;
  std::size_t block_capacity_ = 0;
  std::size_t next_piece_ = 0;  // into the newest block
  std::size_t piece_size_;
};

// Memory for records that live as long as their table, cut from blocks: the
// first of `first_size` bytes (most runs make a few records), the later ones
// large blocks (or pieces of them, given `pieces`), or blocks of the first
// size (of a piece's) where there are none. It has no destructor: a run never
// gives its tables back before it ends, and unmapping them at exit would
// only cost time.
class BlockArena {
 public:
  // `granule`: a power of two, the rounding and alignment of every piece.
  BlockArena(std::size_t first_size, std::size_t granule) : first_size_(first_size), granule_(granule) {}
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  // The blocks after the first are pieces of `pieces` from now on (before
  // the first allocation).
  void cut_from(BlockPieces& pieces) { pieces_ = &pieces; }
  // `bytes` rounded up to the granule; null when memory ran out.
  [[nodiscard]] void* allocate(std::size_t bytes);
  // Every piece given out so far (tests, and a table emptied for good).
  void release();

 private:
  struct Block {
    Block* previous;
    std::size_t size;
    std::size_t used;
    bool large;  // from allocate_large_block or the pieces: not freed here
    bool whole;  // a large block of its own, freed with the arena
  };
  [[nodiscard]] std::size_t round(std::size_t bytes) const { return (bytes + granule_ - 1) & ~(granule_ - 1); }

  Block* top_ = nullptr;
  std::size_t first_size_;
  std::size_t granule_;
  BlockPieces* pieces_ = nullptr;
};

}  // namespace audit::base
