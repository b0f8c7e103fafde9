#include "base/large_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/cores.h"
#include "tables/open_index.h"

namespace audit::base {

namespace {

bool all_zero(const void* memory, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(memory);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

// Blocks come from the helper once it runs, or are mapped on the spot: either
// way whole, zeroed and apart from each other. On one core there are none.
TEST(LargeBlocks, EveryBlockIsZeroedAndItsOwn) {
  if (usable_cores() == 1) {
    EXPECT_EQ(allocate_large_block(), nullptr);
    EXPECT_EQ(map_zeroed(16u << 20), nullptr);
    GTEST_SKIP() << "one core: the tables allocate their own memory";
  }
  std::vector<void*> blocks;
  for (int i = 0; i < 12; ++i) {
    void* block = allocate_large_block();
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(all_zero(block, large_block_size)) << i;
    std::memset(block, 0xa5, large_block_size);
    blocks.push_back(block);
  }
  for (void* block : blocks) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    EXPECT_EQ(bytes[0], 0xa5);
    EXPECT_EQ(bytes[large_block_size - 1], 0xa5);
    release_large_block(block);
  }
}

TEST(LargeBlocks, ZeroedRegionsAskedForOrNot) {
  if (usable_cores() == 1) GTEST_SKIP() << "one core: no regions";
  struct Case {
    const char* what;
    std::size_t prepared;  // 0: none
    std::size_t mapped;
  };
  const Case cases[] = {
      {"prepared before", 24u << 20, 24u << 20},
      {"not a multiple of the page", (9u << 20) + 100, (9u << 20) + 200},
      {"another size prepared", 16u << 20, 12u << 20},
      {"nothing prepared", 0, 10u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.prepared != 0) prepare_zeroed(c.prepared);
    void* memory = map_zeroed(c.mapped);
    ASSERT_NE(memory, nullptr);
    EXPECT_TRUE(all_zero(memory, c.mapped));
    std::memset(memory, 0x5a, c.mapped);
    unmap_zeroed(memory, c.mapped);
  }
  // A size prepared and never taken is no answer for another one.
  void* memory = map_zeroed(16u << 20);
  ASSERT_NE(memory, nullptr);
  EXPECT_TRUE(all_zero(memory, 16u << 20));
  unmap_zeroed(memory, 16u << 20);
}

// The helper starts at the first request, a reset stops it and gives back
// what it made, and in a serial run it never starts while blocks and regions
// still come, zeroed, from the caller's own mappings.
TEST(LargeBlocks, HelperStartsStopsAndStaysOutOfASerialRun) {
  if (usable_cores() == 1) GTEST_SKIP() << "one core: no helper";
  reset_memory_helper();
  EXPECT_FALSE(memory_helper_running());
  void* first = allocate_large_block();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(memory_helper_running());
  prepare_zeroed(12u << 20);
  reset_memory_helper();  // the block asked for and those made ahead are unmapped
  EXPECT_FALSE(memory_helper_running());
  release_large_block(first);

  set_serial(true);
  std::vector<void*> blocks;
  for (int i = 0; i < 6; ++i) {
    void* block = allocate_large_block();
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(all_zero(block, large_block_size));
    std::memset(block, 0x3c, large_block_size);
    blocks.push_back(block);
  }
  prepare_zeroed(12u << 20);
  void* region = map_zeroed(12u << 20);
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(all_zero(region, 12u << 20));
  EXPECT_FALSE(memory_helper_running());
  unmap_zeroed(region, 12u << 20);
  for (void* block : blocks) release_large_block(block);
  set_serial(false);
  EXPECT_FALSE(memory_helper_running());
}

// An index growing past the size from which its arrays are mapped keeps
// every entry and finds each one.
TEST(LargeBlocks, IndexGrowsIntoMappedArrays) {
  struct Slot {
    std::uint64_t key = 0;
    std::uint64_t value = 0;
    [[nodiscard]] bool empty() const { return value == 0; }
    [[nodiscard]] std::size_t home() const { return static_cast<std::size_t>(tables::mix_bits(key)); }
  };
  tables::OpenIndex<Slot> index(1024);
  constexpr std::uint64_t count = 1500000;  // past 2^20 slots of 16 bytes
  for (std::uint64_t k = 1; k <= count; ++k) {
    auto [slot, fresh] = index.place(static_cast<std::size_t>(tables::mix_bits(k)),
                                     [k](const Slot& s) { return s.key == k; });
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(fresh);
    *slot = {k, k * 3};
  }
  for (std::uint64_t k = 1; k <= count + 10; ++k) {
    const Slot* slot = index.find(static_cast<std::size_t>(tables::mix_bits(k)),
                                  [k](const Slot& s) { return s.key == k; });
    if (k <= count) {
      ASSERT_NE(slot, nullptr) << k;
      ASSERT_EQ(slot->value, k * 3);
    } else {
      EXPECT_EQ(slot, nullptr);
    }
  }
  index.clear();
  EXPECT_EQ(index.find(static_cast<std::size_t>(tables::mix_bits(7)),
                       [](const Slot& s) { return s.key == 7; }),
            nullptr);
}

// Pieces are cut in order from large blocks, zeroed and apart; on one core
// there are none, and an arena cut from them makes blocks of a piece's size
// itself.
TEST(LargeBlocks, PiecesAreCutInOrderFromZeroedBlocks) {
  constexpr std::size_t piece = 256 * 1024;
  BlockPieces pieces(piece);
  if (usable_cores() == 1) {
    EXPECT_EQ(pieces.take(), nullptr);
    GTEST_SKIP() << "one core: no blocks to cut";
  }
  std::vector<unsigned char*> taken;
  for (int i = 0; i < 40; ++i) {
    auto* p = static_cast<unsigned char*>(pieces.take());
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(all_zero(p, piece)) << i;
    std::memset(p, i + 1, piece);
    taken.push_back(p);
  }
  const std::size_t per_block = large_block_size / piece;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i][0], i + 1);
    EXPECT_EQ(taken[i][piece - 1], i + 1);
    if (i % per_block != 0) {
      EXPECT_EQ(taken[i], taken[i - 1] + piece) << i;
    }
  }
  pieces.release();
}

// Arenas on threads of their own, cut from one set of pieces: every
// allocation aligned, and none overlapping another (each keeps the bytes its
// thread wrote), records larger than a piece included.
TEST(LargeBlocks, ArenasOnThreadsShareThePiecesApart) {
  constexpr int arena_count = 8;
  constexpr std::size_t piece = 64 * 1024;
  BlockPieces pieces(piece);
  struct Taken {
    unsigned char* at;
    std::size_t size;
  };
  std::vector<std::vector<Taken>> taken(arena_count);
  std::vector<std::unique_ptr<BlockArena>> arenas;
  for (int a = 0; a < arena_count; ++a) {
    arenas.push_back(std::make_unique<BlockArena>(4096, 16));
    arenas.back()->cut_from(pieces);
  }
  std::vector<std::thread> threads;
  for (int a = 0; a < arena_count; ++a) {
    threads.emplace_back([&, a] {
      for (std::size_t i = 0; i < 4000; ++i) {
        const std::size_t size = i % 500 == 499 ? piece + 100 : 1 + (i * 37 + a) % 300;
        auto* p = static_cast<unsigned char*>(arenas[a]->allocate(size));
        if (p == nullptr) return;
        std::memset(p, a + 1, size);
        taken[a].push_back({p, size});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int a = 0; a < arena_count; ++a) {
    ASSERT_EQ(taken[a].size(), 4000u) << a;
    for (const Taken& t : taken[a]) {
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(t.at) % 16, 0u);
      for (std::size_t k = 0; k < t.size; k += 61) ASSERT_EQ(t.at[k], a + 1);
      ASSERT_EQ(t.at[t.size - 1], a + 1);
    }
  }
  for (auto& arena : arenas) arena->release();
  pieces.release();
}

}  // namespace audit::base
