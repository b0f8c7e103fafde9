#include "base/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cores.h"

namespace audit::base {

namespace {

std::uint64_t result_of(std::size_t item) { return item * 2654435761u + 7; }

// Work whose result the caller can also compute itself; it notes where the
// caller stood when a helper started an item.
class Squares final : public PipelineWork {
 public:
  explicit Squares(std::size_t count) : results(count), by_helper(count) {}
  bool work(std::size_t item) override {
    const std::size_t at = caller_at.load();
    if (item >= at + window) beyond_window.fetch_add(1);
    results[item] = result_of(item);
    by_helper[item] = 1;
    return true;
  }

  std::vector<std::uint64_t> results;
  std::vector<unsigned char> by_helper;
  std::atomic<std::size_t> caller_at{0};
  std::size_t window = 1;
  std::atomic<int> beyond_window{0};
};

struct Taken {
  std::vector<std::uint64_t> taken;  // in the order taken
  std::size_t yours = 0;
  std::size_t helped = 0;
};

// Takes every item in order as a client does: a helper's result, or its own.
Taken take_all(OrderedPipeline& pipeline, Squares& work, std::size_t count) {
  Taken run;
  for (std::size_t i = 0; i < count; ++i) {
    work.caller_at.store(i);
    if (pipeline.take(i) == OrderedPipeline::Turn::helper) {
      EXPECT_TRUE(work.by_helper[i]) << i;
      run.taken.push_back(work.results[i]);
      ++run.helped;
    } else {
      run.taken.push_back(result_of(i));
      ++run.yours;
    }
    work.caller_at.store(i + 1);
    pipeline.finish();
  }
  pipeline.stop();
  return run;
}

std::vector<std::uint64_t> serial_results(std::size_t count) {
  std::vector<std::uint64_t> r;
  for (std::size_t i = 0; i < count; ++i) r.push_back(result_of(i));
  return r;
}

class Pipeline : public ::testing::Test {
 protected:
  void TearDown() override {
    pipeline_items_left = -1;
    helper_threads_left = -1;
    set_serial(false);
  }
};

}  // namespace

// Whatever the helpers, the window and who does an unclaimed item, every item
// is taken once, in order, with the result the caller would have made, and
// no helper starts an item the window does not reach.
TEST_F(Pipeline, EveryItemOnceInOrderWithinTheWindow) {
  struct Case {
    std::size_t count;
    int helpers;
    std::size_t window;
    OrderedPipeline::Unclaimed unclaimed;
  };
  using U = OrderedPipeline::Unclaimed;
  const Case cases[] = {
      {1, 1, 1, U::callers},    {200, 1, 1, U::callers},  {200, 3, 2, U::callers},
      {200, 15, 64, U::callers}, {200, 16, 8, U::helpers}, {200, 2, 1, U::helpers},
      {5, 16, 4, U::helpers},   {3000, 4, 16, U::callers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " items, " + std::to_string(c.helpers) +
                 " helpers, window " + std::to_string(c.window) +
                 (c.unclaimed == U::helpers ? ", helpers" : ", callers"));
    Squares work(c.count);
    work.window = c.window;
    OrderedPipeline pipeline;
    ASSERT_TRUE(pipeline.start(work, c.count, c.helpers, c.window, c.unclaimed));
    EXPECT_LE(pipeline.helpers(), static_cast<int>(c.count));
    const Taken run = take_all(pipeline, work, c.count);
    EXPECT_EQ(run.taken, serial_results(c.count));
    EXPECT_EQ(work.beyond_window.load(), 0);
    // Waiting for a helper means every item is a helper's.
    if (c.unclaimed == U::helpers) {
      EXPECT_EQ(run.yours, 0u);
    }
  }
}

// No helper at all (the serial switch, no thread to be had, none wanted, no
// items): start says so and every item is the caller's.
TEST_F(Pipeline, WithoutAHelperEveryItemIsTheCallers) {
  struct Case {
    const char* what;
    bool serial;
    long threads;
    int helpers;
    std::size_t count;
  };
  const Case cases[] = {
      {"serial", true, -1, 4, 50},
      {"no thread", false, 0, 4, 50},
      {"none wanted", false, -1, 0, 50},
      {"no items", false, -1, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_serial(c.serial);
    helper_threads_left = c.threads;
    Squares work(c.count);
    work.window = 4;
    OrderedPipeline pipeline;
    EXPECT_FALSE(pipeline.start(work, c.count, c.helpers, 4, OrderedPipeline::Unclaimed::helpers));
    EXPECT_EQ(pipeline.helpers(), 0);
    const Taken run = take_all(pipeline, work, c.count);
    EXPECT_EQ(run.taken, serial_results(c.count));
    EXPECT_EQ(run.yours, c.count);
    for (unsigned char helped : work.by_helper) EXPECT_EQ(helped, 0);
    set_serial(false);
    helper_threads_left = -1;
  }
}

// Fewer helpers than asked start when threads run out; items past the fault
// knob's count fail at once and come back to the caller.
TEST_F(Pipeline, ThreadsAndItemsShortOfWhatWasAsked) {
  constexpr std::size_t count = 300;
  for (const long threads : {1L, 2L}) {
    SCOPED_TRACE(threads);
    helper_threads_left = threads;
    Squares work(count);
    work.window = 8;
    OrderedPipeline pipeline;
    ASSERT_TRUE(pipeline.start(work, count, 6, 8));
    EXPECT_EQ(pipeline.helpers(), threads);
    EXPECT_EQ(take_all(pipeline, work, count).taken, serial_results(count));
    helper_threads_left = -1;
  }
  for (const long items : {0L, 1L, 17L}) {
    SCOPED_TRACE(std::to_string(items) + " items");
    pipeline_items_left = items;
    Squares work(count);
    work.window = 8;
    OrderedPipeline pipeline;
    // Waiting for helpers still ends: a failed item is the caller's.
    ASSERT_TRUE(pipeline.start(work, count, 4, 8, OrderedPipeline::Unclaimed::helpers));
    const Taken run = take_all(pipeline, work, count);
    EXPECT_EQ(run.taken, serial_results(count));
    EXPECT_LE(run.helped, static_cast<std::size_t>(items));
    EXPECT_GE(run.yours, count - static_cast<std::size_t>(items));
    pipeline_items_left = -1;
  }
}

namespace {

// Work that hands its item over in pieces and runs until the caller passes
// it or the pipeline stops.
class Endless final : public PipelineWork {
 public:
  explicit Endless(OrderedPipeline& p) : pipeline(p) {}
  bool work(std::size_t item) override {
    auto held = pipeline.lock();
    ++pieces;
    pipeline.notify();
    pipeline.wait(held, [&] { return pipeline.passed(item); });
    return !pipeline.stopping();
  }
  OrderedPipeline& pipeline;
  int pieces = 0;  // under the pipeline's lock
};

}  // namespace

// Work in progress sees the caller pass its item, and the stop: both end it,
// and after the stop every item is the caller's.
TEST_F(Pipeline, PassingAndStoppingEndWorkInProgress) {
  OrderedPipeline pipeline;
  Endless work(pipeline);
  ASSERT_TRUE(pipeline.start(work, 10, 2, 1, OrderedPipeline::Unclaimed::helpers));
  EXPECT_EQ(pipeline.begin(0), OrderedPipeline::Turn::helper);
  {
    auto held = pipeline.lock();
    pipeline.wait(held, [&] { return work.pieces >= 1; });
  }
  // Passing over 1 to 4: item 0 ends, 5 is a helper's.
  EXPECT_EQ(pipeline.begin(5), OrderedPipeline::Turn::helper);
  EXPECT_EQ(pipeline.begin(6), OrderedPipeline::Turn::helper);
  pipeline.stop();
  EXPECT_EQ(pipeline.take(7), OrderedPipeline::Turn::yours);
  auto held = pipeline.lock();
  // Items 0, 5 and 6 were started; 1 to 4 never were.
  EXPECT_EQ(work.pieces, 3);
}

namespace {

// Counts each item of a round, and which threads did any.
class Tally final : public TeamWork {
 public:
  explicit Tally(std::size_t count) : done(count) {}
  void work(std::size_t item) override {
    done[item].fetch_add(1);
    if (!pthread_equal(pthread_self(), caller)) by_helpers.fetch_add(1);
  }
  std::vector<std::atomic<int>> done;
  pthread_t caller = pthread_self();
  std::atomic<int> by_helpers{0};
};

}  // namespace

// A team's rounds, one after another: each does every item of its round
// once and is over when run returns, whatever the helpers (as many as
// asked, capped, fewer when threads run out, none in a serial run, where
// the caller does every item).
TEST_F(Pipeline, TeamRoundsDoEveryItemOnceAndEndWithTheCall) {
  struct Case {
    const char* what;
    int helpers;
    bool serial;
    long threads;
    int started;
  };
  const Case cases[] = {
      {"none wanted", 0, false, -1, 0}, {"one", 1, false, -1, 1},
      {"several", 6, false, -1, 6},     {"more than the most", 40, false, -1, 16},
      {"serial", 6, true, -1, 0},       {"threads run out", 6, false, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_serial(c.serial);
    helper_threads_left = c.threads;
    WorkTeam team;
    EXPECT_EQ(team.start(c.helpers), c.started > 0);
    EXPECT_EQ(team.helpers(), c.started);
    int by_helpers = 0;
    for (std::size_t round = 0; round < 60; ++round) {
      const std::size_t count = round % 9 == 0 ? 0 : 1 + round * 13 % 97;
      Tally tally(count);
      team.run(tally, count);
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(tally.done[i].load(), 1) << round << " " << i;
      by_helpers += tally.by_helpers.load();
    }
    if (c.started == 0) {
      EXPECT_EQ(by_helpers, 0);
    }
    team.stop();
    EXPECT_EQ(team.helpers(), 0);
    // Stopped, the caller does a round alone.
    Tally after(5);
    team.run(after, 5);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(after.done[i].load(), 1);
    EXPECT_EQ(after.by_helpers.load(), 0);
    set_serial(false);
    helper_threads_left = -1;
  }
}

}  // namespace audit::base
