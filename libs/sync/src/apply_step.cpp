/*
 * Tracks apply-stage outcomes per item: advance counts one more done item and hands the count to
 * checkpoint, while defer and put_off both add the id to deferred_ids.
 */
#include "vorlix/sync/apply_step.h"

#include <utility>

#include "vorlix/sync/engine.h"

namespace vorlix::sync {

std::expected<void, SyncError> ApplyStep::advance(std::optional<std::string> current) {
  progress.done += 1;
  return checkpoint(engine, "apply", std::move(current), progress.done, progress.total);
}

void ApplyStep::defer(const std::string& remote_id) {
  deferred_ids.insert(remote_id);
  report.errors += 1;
}

void ApplyStep::put_off(const std::string& remote_id, const std::string& rel_path) {
  deferred_ids.insert(remote_id);
  // Unlike defer, this counts no error; the report instead records the wait with the item's path.
  report.wait(remote_id, rel_path);
}

}  // namespace vorlix::sync
