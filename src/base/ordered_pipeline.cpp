/*
 * Runs numbered items on helper threads, with one mutex per object guarding which item goes to
 * whom. In OrderedPipeline, helpers claim items through next_claim_ up to a window past the
 * caller's item; take() or begin() moves the caller and with it the window, and states_ tells it
 * whether to do the item itself. WorkTeam keeps its helpers across rounds: run() publishes a
 * round, claims items beside them and returns when finished_ reaches count_. Both release the lock
 * while an item is worked on, and both join their helpers in stop(), which start() calls first.
 */
#include "base/ordered_pipeline.h"

#include <new>

#include "base/cores.h"

namespace audit::base {

std::atomic<long> pipeline_items_left{-1};

namespace {

bool item_allowed() { return take_one_of(pipeline_items_left); }

}  // namespace

bool OrderedPipeline::start(PipelineWork& work, std::size_t count, int helpers, std::size_t window,
                            Unclaimed unclaimed) {
  stop();
  if (helpers > most_helpers) helpers = most_helpers;
  // An empty plan brings helpers to 0, so start() returns false.
  if (static_cast<std::size_t>(helpers) > count) helpers = static_cast<int>(count);
  if (helpers <= 0 || serial()) return false;
  states_.reset(new (std::nothrow) State[count]());
  if (states_ == nullptr) return false;
  // No lock is needed here: stop() has joined every earlier helper, and creating a thread makes
  // these writes visible to it.
  work_ = &work;
  count_ = count;
  window_ = window > 0 ? window : 1;
  unclaimed_ = unclaimed;
  next_claim_ = current_ = 0;
  finished_ = false;
  while (thread_count_ < helpers && start_helper(threads_[thread_count_], run_helper, this))
    ++thread_count_;
  if (thread_count_ == 0) {
    states_.reset();
    count_ = 0;
    return false;
  }
  return true;
}

void* OrderedPipeline::run_helper(void* self) {
  static_cast<OrderedPipeline*>(self)->helper_loop();
  return nullptr;
}

void OrderedPipeline::helper_loop() {
  std::unique_lock held(mutex_);
  for (;;) {
    // A helper leaves for good once every item is claimed, but its thread still counts in
    // thread_count_ until stop() joins it.
    claim_.wait(held, [&] { return stopping() || next_claim_ >= count_ || claimable(); });
    if (stopping() || next_claim_ >= count_) return;
    const std::size_t item = next_claim_++;
    if (!item_allowed()) {
      states_[item] = State::failed;
      done_.notify_one();
      continue;
    }
    // Claim and state change under one hold of the lock, so the caller never sees a claimed item
    // still waiting.
    states_[item] = State::working;
    if (unclaimed_ == Unclaimed::helpers) done_.notify_one();  // the caller may wait for the claim
    held.unlock();
    const bool worked = work_->work(item);
    held.lock();
    states_[item] = worked ? State::done : State::failed;
    done_.notify_one();  // only the caller waits
    progress_.notify_all();
  }
}

bool OrderedPipeline::move_to(std::size_t item) {
  if (states_ == nullptr || item >= count_) return false;
  const std::size_t before = window_start();
  current_ = item;
  finished_ = false;
  // With next_claim_ 3 and the caller jumping to item 5, callers mode sets next_claim_ to 6 and
  // helpers mode to 5. Items 3 and 4 stay waiting for good, so the caller must not go back to
  // them.
  if (next_claim_ <= item) {
    // No helper has it: the ones passed over are nobody's, the item the
    // caller's or the next helper's.
    if (unclaimed_ == Unclaimed::callers) {
      next_claim_ = item + 1;
      states_[item] = State::callers;
    } else {
      next_claim_ = item;
    }
  }
  // The window moved by `item - before`: one more item to claim is one
  // helper's to wake; waking them all would cost the caller a wake-up each.
  if (item == before + 1) {
    claim_.notify_one();
  } else if (item > before) {
    claim_.notify_all();
  }
  // passed() has just become true for the items before this one, and work asleep in wait() must
  // test it again.
  if (item >= before) progress_.notify_all();  // work on the items passed over may end
  return true;
}

void OrderedPipeline::wait_for_claim(std::unique_lock<std::mutex>& held, std::size_t item) {
  done_.wait(held, [&] { return states_[item] != State::waiting; });
}

OrderedPipeline::Turn OrderedPipeline::take(std::size_t item) {
  std::unique_lock held(mutex_);
  if (!move_to(item)) return Turn::yours;
  done_.wait(held, [&] { return states_[item] != State::working && states_[item] != State::waiting; });
  return states_[item] == State::done ? Turn::helper : Turn::yours;
}

OrderedPipeline::Turn OrderedPipeline::begin(std::size_t item) {
  std::unique_lock held(mutex_);
  if (!move_to(item)) return Turn::yours;
  wait_for_claim(held, item);
  const State state = states_[item];
  // A helper that has the item may still fail after this; a later take() of the same item waits
  // for the end and then returns yours.
  return state == State::working || state == State::done ? Turn::helper : Turn::yours;
}

void OrderedPipeline::finish() {
  std::lock_guard held(mutex_);
  // A second finish() for the same item must not wake another helper, as the window moves only
  // once.
  if (states_ == nullptr || finished_) return;
  finished_ = true;
  // With current_ 3 and a window of 2, items up to 4 could be claimed; now 5 can be too, which is
  // work for one helper.
  claim_.notify_one();
  progress_.notify_all();
}

void OrderedPipeline::set_window(std::size_t window) {
  std::lock_guard held(mutex_);
  const std::size_t before = window_;
  window_ = window > 0 ? window : 1;
  // Narrowing makes nothing new claimable, and items already claimed beyond the new window are
  // still worked on.
  if (window_ > before) claim_.notify_all();
}

void OrderedPipeline::stop() {
  if (thread_count_ > 0) {
    {
      std::lock_guard held(mutex_);
      // Set under the lock, so that no helper can test the flag, miss the wake-up and then sleep
      // on.
      stopping_.store(true, std::memory_order_relaxed);
      claim_.notify_all();
      progress_.notify_all();
    }
    // The join comes before states_ is dropped, because a helper ending its item still writes its
    // state there.
    for (int i = 0; i < thread_count_; ++i) ::pthread_join(threads_[i], nullptr);
    thread_count_ = 0;
  }
  std::lock_guard held(mutex_);
  stopping_.store(false, std::memory_order_relaxed);
  states_.reset();
  work_ = nullptr;
  count_ = next_claim_ = current_ = 0;
  finished_ = false;
  window_ = 1;
}

bool WorkTeam::start(int helpers) {
  stop();
  if (helpers > OrderedPipeline::most_helpers) helpers = OrderedPipeline::most_helpers;
  if (helpers <= 0 || serial()) return false;
  {
    const std::lock_guard held(mutex_);
    stopping_ = false;
    work_ = nullptr;
    count_ = next_ = finished_ = 0;
  }
  while (thread_count_ < helpers && start_helper(threads_[thread_count_], run_helper, this))
    ++thread_count_;
  return thread_count_ > 0;
}

void* WorkTeam::run_helper(void* self) {
  static_cast<WorkTeam*>(self)->helper_loop();
  return nullptr;
}

bool WorkTeam::claim(std::size_t& item) {
  if (work_ == nullptr || next_ >= count_) return false;
  item = next_++;
  return true;
}

void WorkTeam::done_with(std::unique_lock<std::mutex>&) {
  // When the caller ends the last item itself nobody is waiting, and run() finds its condition
  // already true.
  if (++finished_ == count_) done_.notify_one();
}

void WorkTeam::helper_loop() {
  std::unique_lock held(mutex_);
  for (;;) {
    std::size_t item = 0;
    round_.wait(held, [&] { return stopping_ || (work_ != nullptr && next_ < count_); });
    if (stopping_) return;
    while (claim(item)) {
      // work_ stays valid while unlocked: run() cannot clear it before this item is counted in
      // finished_.
      TeamWork* work = work_;
      held.unlock();
      work->work(item);
      held.lock();
      done_with(held);
    }
  }
}

void WorkTeam::run(TeamWork& work, std::size_t count) {
  if (count == 0) return;
  if (thread_count_ == 0) {
    for (std::size_t i = 0; i < count; ++i) work.work(i);
    return;
  }
  std::unique_lock held(mutex_);
  work_ = &work;
  count_ = count;
  next_ = finished_ = 0;
  round_.notify_all();
  std::size_t item = 0;
  while (claim(item)) {
    held.unlock();
    work.work(item);
    held.lock();
    done_with(held);
  }
  // Nothing is left to claim here, but helpers may still be working on items they took.
  done_.wait(held, [&] { return finished_ == count_; });
  // Nothing of the round is left to claim: the work may go.
  work_ = nullptr;
  count_ = next_ = finished_ = 0;
}

void WorkTeam::stop() {
  {
    const std::lock_guard held(mutex_);
    stopping_ = true;
  }
  round_.notify_all();
  for (int i = 0; i < thread_count_; ++i) ::pthread_join(threads_[i], nullptr);
  thread_count_ = 0;
  const std::lock_guard held(mutex_);
  stopping_ = false;
}

}  // namespace audit::base
