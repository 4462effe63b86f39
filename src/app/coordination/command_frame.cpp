/*
 * Holds the sync lock taken through cancellation for a command's whole life and wakes the loop at
 * its end when needed.
 */
#include "app/coordination/command_frame.h"

namespace vorlix::app {

CommandFrame::CommandFrame(SyncLock& sync_lock, Wake& wake) : wake_(wake), held_(sync_lock.cancel_and_lock()) {}

CommandFrame::~CommandFrame() {
  // The destructor body runs before held_ is destroyed, so the wake is sent while the lock is
  // still held.
  if (changed_ || held_.interrupted_cycle) wake_.notify_one();
}

}  // namespace vorlix::app
