// The frame of every command that changes what the sync loop works on (the
// space list and folders, the safety settings, the end of the first run,
// pause, sign-in, an update's installation). For its whole life the frame
// holds the sync lock (AppState.sync_lock), taken through
// SyncLock::cancel_and_lock: the running pass stops at its next checkpoint and
// the command takes over as soon as it has. When it ends it wakes the loop
// (AppState.wake) once, still under the lock, when the command changed
// something; and also when it changed nothing (a failure, a declined
// confirmation) but stopped a running cycle, since that cycle published
// nothing and left its work unfinished. A command that changed nothing and
// stopped nothing wakes nothing.
//
// Command threads only; one frame per command, never nested.
#pragma once

#include "app/coordination/sync_lock.h"
#include "app/coordination/wake.h"

namespace vorlix::app {

class CommandFrame {
 public:
  // `sync_lock` and `wake` are AppState's.
  CommandFrame(SyncLock& sync_lock, Wake& wake);
  CommandFrame(const CommandFrame&) = delete;
  CommandFrame& operator=(const CommandFrame&) = delete;
  // The wake decided above, then the lock released.
  ~CommandFrame();

  // The command changed what the loop works on.
  void changed() { changed_ = true; }

 private:
  Wake& wake_;
  SyncLock::Cancelled held_;
  bool changed_ = false;
};

}  // namespace vorlix::app
