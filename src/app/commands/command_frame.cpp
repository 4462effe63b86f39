/*
 * Takes the sync lock for one command and, when released, wakes the waiter if the command changed
 * something or interrupted a cycle.
 */
#include "app/commands/command_frame.h"

namespace vorlix::app {

CommandFrame::CommandFrame(AppState& state) : state_(state), held_(state.sync_lock.cancel_and_lock()) {}

CommandFrame::~CommandFrame() {
  if (changed_ || held_.interrupted_cycle) state_.wake.notify_one();
}

}  // namespace vorlix::app
