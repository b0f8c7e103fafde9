// src/base/ordered_pipeline.h: the one way helper threads work ahead of the
// main thread: items planned in order, worked on by helpers a bounded number
// ahead, taken in order by the caller. Serves the segment writers, the
// prefetch workers and the day workers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace audit::base {

// What the helpers do with an item.
class PipelineWork {
 public:
  // Item `item`, on a helper; false when it failed (memory ran out, or the
  // work saw the pipeline stop), and the caller then does it itself. Reads
  // only what stays put while the pipeline runs, or what the pipeline's lock
  // guards.
  virtual bool work(std::size_t item) = 0;

 protected:
  ~PipelineWork() = default;
};

// Items [0, count), each worked on by one helper or by the caller. The caller
// is at one item at a time, in increasing order; helpers claim items in
// order, only those fewer than `window` past the caller's. Without a helper
// (none wanted, the serial switch, no thread to be had, no memory for the
// plan) every item is the caller's, so a caller written for the pipeline is
// also its serial path.
class OrderedPipeline {
 public:
  static constexpr int most_helpers = 16;

  OrderedPipeline() = default;
  OrderedPipeline(const OrderedPipeline&) = delete;
  OrderedPipeline& operator=(const OrderedPipeline&) = delete;
  ~OrderedPipeline() { stop(); }

  // Who does an item the caller comes to before any helper claimed it.
  enum class Unclaimed : std::uint8_t {
    callers,  // the caller, at once (the segment writers: the same bytes, sooner)
    helpers,  // the next free helper, the caller waiting (work the caller cannot share)
  };
  // Up to `helpers` helpers (no more than items, at most most_helpers) on
  // `count` items, `window` at least 1; the caller is at item 0. false when
  // none started. A running pipeline is stopped first. Main thread only.
  bool start(PipelineWork& work, std::size_t count, int helpers, std::size_t window,
             Unclaimed unclaimed = Unclaimed::callers);
  [[nodiscard]] int helpers() const { return thread_count_; }

  enum class Turn : std::uint8_t {
    helper,  // a helper did it (take) or has it (begin)
    yours,   // no helper has it nor will: the caller does it itself
  };
  // Moves the caller to `item` (at or past its item; the items passed over
  // are no helper's to start, and one being worked on sees passed()) and
  // waits until its helper is done with it.
  Turn take(std::size_t item);
  // take without waiting for the end of the work: a helper may still be at
  // it and hand it over in pieces, under lock() (the prefetch workers).
  Turn begin(std::size_t item);
  // The caller is done with its item: the window moves one past it.
  void finish();
  // Items the helpers may be ahead of the caller from now on (at least 1).
  void set_window(std::size_t window);

  // Stops the helpers (work in progress sees stopping()) and joins them;
  // the pipeline is then empty, every item the caller's. Main thread only.
  void stop();
  [[nodiscard]] bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // The flag itself, for work that checks it deep in its own loops.
  [[nodiscard]] const std::atomic<bool>& stop_flag() const { return stopping_; }

  // For work handed over in pieces: the lock that guards the pipeline also
  // guards the pieces, and wait() sleeps on it until notify().
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  template <typename Ready>
  void wait(std::unique_lock<std::mutex>& held, Ready ready) {
    progress_.wait(held, [&] { return stopping() || ready(); });
  }
  void notify() { progress_.notify_all(); }
  // With lock() held: the caller has moved past `item` or finished it.
  [[nodiscard]] bool passed(std::size_t item) const {
    return item < current_ || (item == current_ && finished_);
  }

 private:
  enum class State : std::uint8_t { waiting, working, done, failed, callers };
  static void* run_helper(void* self);
  void helper_loop();
  // With the lock held: the caller at `item`; false when the pipeline is empty.
  bool move_to(std::size_t item);
  // With the lock held: waits, under Unclaimed::helpers, until a helper has the item.
  void wait_for_claim(std::unique_lock<std::mutex>& held, std::size_t item);
  [[nodiscard]] std::size_t window_start() const { return current_ + (finished_ ? 1 : 0); }
  [[nodiscard]] bool claimable() const {
    return next_claim_ < count_ && next_claim_ < window_start() + window_;
  }

  PipelineWork* work_ = nullptr;
  std::unique_ptr<State[]> states_;
  std::size_t count_ = 0;
  std::size_t window_ = 1;
  Unclaimed unclaimed_ = Unclaimed::callers;
  std::size_t next_claim_ = 0;  // items before it are claimed or the caller's
  std::size_t current_ = 0;     // the caller's item
  bool finished_ = false;       // the caller is done with current_
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable claim_;     // helpers wait for an item to claim
  std::condition_variable done_;      // the caller waits for its item
  std::condition_variable progress_;  // the pieces of work handed over
  pthread_t threads_[most_helpers] = {};
  int thread_count_ = 0;
};

// What a team does with an item of a round.
class TeamWork {
 public:
  // Item `item`, on a helper or the caller; items of one round may run at
  // the same time, each once.
  virtual void work(std::size_t item) = 0;

 protected:
  ~TeamWork() = default;
};

// Helpers kept for many short rounds of work that the caller waits for (the
// merge of each day's partitions): a round's items [0, count) are claimed in
// order by the helpers and the caller, and run() returns once every item is
// done. Without a helper (none wanted, the serial switch, no thread to be
// had) the caller does every item, so the caller's code is also the serial
// path.
class WorkTeam {
 public:
  WorkTeam() = default;
  WorkTeam(const WorkTeam&) = delete;
  WorkTeam& operator=(const WorkTeam&) = delete;
  ~WorkTeam() { stop(); }

  // Up to `helpers` helpers (at most OrderedPipeline::most_helpers); false
  // when none started. A running team is stopped first. Main thread only.
  bool start(int helpers);
  [[nodiscard]] int helpers() const { return thread_count_; }
  // One round of `count` items of `work`; returns when all are done. The
  // work and what it reads stay put until then. Main thread only.
  void run(TeamWork& work, std::size_t count);
  // Joins the helpers (between rounds). Main thread only.
  void stop();

 private:
  static void* run_helper(void* self);
  void helper_loop();
  // With the lock held: the next item of the round, or false.
  bool claim(std::size_t& item);
  void done_with(std::unique_lock<std::mutex>& held);

  std::mutex mutex_;
  std::condition_variable round_;  // helpers wait for a round
  std::condition_variable done_;   // the caller waits for the round's end
  TeamWork* work_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
  bool stopping_ = false;
  pthread_t threads_[OrderedPipeline::most_helpers] = {};
  int thread_count_ = 0;
};

// Tests only: items the helpers may claim before the rest fail at once
// (as if their helper ran out of memory), for every pipeline; negative: no
// limit.
extern std::atomic<long> pipeline_items_left;

}  // namespace audit::base
