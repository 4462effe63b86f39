// The sync lock: held by the loop for a whole cycle and by whoever needs the
// loop idle. A holder that stops the running pass (cancel_and_lock) goes
// before the loop: while one waits, the loop neither takes the lock nor
// clears the cancel flag, so that holder takes over as soon as the cancelled
// pass has stopped, and no new pass starts in between. Only the loop gives way
// to waiting cancellers: a holder that only waits for the running cycle (lock)
// takes the lock as soon as it is free, even ahead of a canceller that waited
// longer. Waiters are woken together; no order is kept among them.
//
// Thread-safe; not recursive. unlock() may come from another thread than the
// lock's (a holder may keep it until the process ends).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vorlix::app {

class SyncLock {
 public:
  // `cancel_flag` is the flag shared with the engines (never null).
  explicit SyncLock(std::shared_ptr<std::atomic<bool>> cancel_flag);
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;

  // Lockable, for holders that let a running cycle end: waits until free.
  void lock();
  bool try_lock();
  void unlock();

  // The loop's: waits until the lock is free and no cancelling holder waits,
  // then takes it and clears the cancel flag in the same step.
  [[nodiscard]] std::unique_lock<SyncLock> lock_for_cycle();

  struct Cancelled {
    std::unique_lock<SyncLock> lock;
    bool interrupted_cycle;  // the loop held the lock when the flag was raised
  };
  // Raises the cancel flag, then takes the lock ahead of the loop.
  [[nodiscard]] Cancelled cancel_and_lock();

 private:
  const std::shared_ptr<std::atomic<bool>> cancel_flag_;
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  bool held_by_loop_ = false;
  int cancellers_waiting_ = 0;
};

}  // namespace vorlix::app
