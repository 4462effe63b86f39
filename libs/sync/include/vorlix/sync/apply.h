// The apply step: carries a checked plan out on the service and in the folder.
//
// The plan is sorted into eleven buckets run in a fixed order (local folders,
// remote folders, local moves, remote moves, adoptions, downloads, uploads,
// conflicts, remote trash, local deletions, forgotten entries), each action
// after a cancellation and progress checkpoint. A failed action is recorded
// (counted in `errors`, its remote id usually deferred) and the step goes on;
// only cancellation and a few local or store failures stop it, with their text.
// Runs on the pass's thread, one action at a time.
// Errors: display texts: kCancelledText, a store or file failure's text(), a
// retry record's text, or the move journal's ("RECOVERY_REQUIRED: ..."); an
// action's own failure is counted in `errors`, never returned.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorlix/sync/error.h"
#include "vorlix/sync/local_moves.h"
#include "vorlix/sync/plan.h"
#include "vorlix/sync/views.h"
#include "vorlix/time.h"

namespace vorlix::sync {

struct SyncEngine;
struct PassReport;

// Remote ids whose change failed or was postponed, kept by the pass for replay.
using DeferredIds = std::set<std::string>;

// Carries `plan` out. Answers the deferred ids, or the error that stopped the
// step (Cancelled when the cancel flag ends it) (what was done before it stays done).
[[nodiscard]] std::expected<DeferredIds, SyncError> apply_plan(SyncEngine& engine, std::vector<PlanAction> plan,
                                                               const RemoteView& remote, PassReport& report);
// The same with the clock that dates retry records and judges whether a file
// has settled (tests pass a ManualClock).
[[nodiscard]] std::expected<DeferredIds, SyncError> apply_plan(SyncEngine& engine, std::vector<PlanAction> plan,
                                                               const RemoteView& remote, PassReport& report,
                                                               const Clock& clock);

// A downloaded file put in place whose row waits until its folder is flushed.
struct PlacedFile {
  std::string remote_id;
  std::string rel_path;
  std::optional<std::string> hash;  // the content's, as checked
};

// What every executor of the step works with. Lives for one apply_plan call.
struct ApplyStep {
  SyncEngine& engine;
  const RemoteView& remote;
  PassReport& report;
  const Clock& clock;
  DeferredIds deferred_ids;
  ApplyProgress progress;
  // Ids whose entries row gave its path to another item's during this step;
  // the live ones still without a row join `deferred_ids` at its end.
  std::set<std::string> displaced_ids;
  // Files placed by the running bucket, their rows not yet written: no row
  // may name a file before its folder's entries are on disk, and each folder
  // is flushed once for all of them (record_placed_files, download.h).
  std::vector<PlacedFile> placed;

  // `done` += 1, then the "apply" checkpoint with `current`; fails only when cancelled.
  [[nodiscard]] std::expected<void, SyncError> advance(std::optional<std::string> current);
  bool is_deferred(const std::string& remote_id) const { return deferred_ids.contains(remote_id); }
  // The id into the deferred set and `errors` += 1.
  void defer(const std::string& remote_id);
};

}  // namespace vorlix::sync
