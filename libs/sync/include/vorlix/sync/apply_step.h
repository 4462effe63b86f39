// What every executor of the apply step shares (apply.h runs the step): the
// engine, the remote view, the report and the ids deferred so far. The step's
// executors (downloads, uploads, conflicts, local and remote actions) and the
// feed's replay include this alone, never the step itself.
// Runs on the pass's thread; one ApplyStep lives for one apply_plan call.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorlix/sync/error.h"
#include "vorlix/sync/local_moves.h"
#include "vorlix/sync/set_aside.h"
#include "vorlix/sync/views.h"
#include "vorlix/time.h"

namespace vorlix::sync {

struct SyncEngine;
struct PassReport;

// Remote ids whose change failed or was postponed, kept by the pass for replay.
using DeferredIds = std::set<std::string>;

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
  // The local places the pass holds back: a deletion leaves them where they lie.
  std::vector<std::string> held_here;
  // The service items the pass holds back, out of `remote`: an excluded
  // folder and what it holds, what stands where a held copy lies. Each still
  // holds its name in its service folder.
  RemoteView held_back;
  DeferredIds deferred_ids;
  ApplyProgress progress;
  // Ids whose entries row gave its path to another item's during this step;
  // the live ones still without a row join `deferred_ids` at its end.
  std::set<std::string> displaced_ids;
  // Files placed by the running bucket, their rows not yet written: no row
  // may name a file before its folder's entries are on disk, and each folder
  // is flushed once for all of them (record_placed_files, download.h).
  std::vector<PlacedFile> placed;
  // What the step's actions set aside from the places they cleared.
  SetAside set_aside;
  // The remote ids the plan trashes on the service.
  std::vector<std::string> trashed_ids;

  // `done` += 1, then the "apply" checkpoint with `current`; fails only when cancelled.
  [[nodiscard]] std::expected<void, SyncError> advance(std::optional<std::string> current);
  bool is_deferred(const std::string& remote_id) const { return deferred_ids.contains(remote_id); }
  // The id into the deferred set and `errors` += 1.
  void defer(const std::string& remote_id);
  // The same for an action on the item at `rel_path` here that only waits for
  // a later pass, nothing having failed (PassReport::wait).
  void put_off(const std::string& remote_id, const std::string& rel_path);
};

}  // namespace vorlix::sync
