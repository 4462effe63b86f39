/*
 * Implements the sync lock as a held_ flag guarded by mu_, with one condition variable on which
 * every waiter sleeps. unlock clears both ownership flags and wakes them all. lock_for_cycle also
 * waits until cancellers_waiting_ is zero, which lets cancel_and_lock take the lock ahead of the
 * loop.
 */
#include "app/coordination/sync_lock.h"

#include <utility>

namespace vorlix::app {

SyncLock::SyncLock(std::shared_ptr<std::atomic<bool>> cancel_flag) : cancel_flag_(std::move(cancel_flag)) {}

void SyncLock::lock() {
  std::unique_lock guard(mu_);
  released_.wait(guard, [&] { return !held_; });
  held_ = true;
}

bool SyncLock::try_lock() {
  std::lock_guard guard(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void SyncLock::unlock() {
  {
    std::lock_guard guard(mu_);
    held_ = false;
    held_by_loop_ = false;
  }
  released_.notify_all();
}

std::unique_lock<SyncLock> SyncLock::lock_for_cycle() {
  std::unique_lock guard(mu_);
  // Also waits for cancellers, so a loop that has just released the lock cannot take it again
  // ahead of a waiting command.
  released_.wait(guard, [&] { return !held_ && cancellers_waiting_ == 0; });
  held_ = true;
  held_by_loop_ = true;
  // Under mu_: a holder that raises the flag from now on stops this cycle.
  cancel_flag_->store(false);
  return std::unique_lock<SyncLock>(*this, std::adopt_lock);
}

SyncLock::Cancelled SyncLock::cancel_and_lock() {
  std::unique_lock guard(mu_);
  ++cancellers_waiting_;
  cancel_flag_->store(true);
  // Read before waiting: true only when the loop held the lock at the moment the flag was raised.
  const bool interrupted = held_by_loop_;
  released_.wait(guard, [&] { return !held_; });
  --cancellers_waiting_;
  held_ = true;
  return {std::unique_lock<SyncLock>(*this, std::adopt_lock), interrupted};
}

}  // namespace vorlix::app
