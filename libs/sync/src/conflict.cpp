#include "vorlix/sync/conflict.h"

#include <algorithm>

#include <fmt/format.h>

#include "rel_path.h"
#include "vorlix/log.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/activity.h"
#include "vorlix/sync/conflict_copy.h"
#include "vorlix/sync/download.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/local_actions.h"
#include "vorlix/sync/quarantine.h"
#include "vorlix/sync/scan.h"
#include "vorlix/sync/upload.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kLogTarget = "vorlix_sync::engine";

using Failure = std::unexpected<std::string>;

// The account may only read the item: the local edit goes to quarantine and the service's version comes back.
std::expected<void, std::string> restore_read_only(ApplyStep& step, const store::Mirror& mirror,
                                                   const Conflict& action) {
  auto meta = mirror.symlink_metadata(action.rel_path);
  if (meta) {
    if (auto kept = move_to_local_trash(step.engine, action.rel_path); !kept) return Failure(kept.error().text());
  } else if (!meta.error().is_not_found()) {
    return Failure(meta.error().text());
  }
  if (auto got = download_item(step, action.remote_id, action.rel_path, action.remote_hash); !got)
    return got;
  record_placed_files(step);
  if (auto ok = store::log_activity(*step.engine.store, "conflict", action.rel_path, std::nullopt,
                                    std::string(kReadOnlyConflictDetail));
      !ok)
    return Failure(ok.error().text());
  return {};
}

// The local version goes aside under a conflict-copy name and is sent as a new file.
std::expected<void, std::string> keep_both(ApplyStep& step, const store::Mirror& mirror, const Conflict& action) {
  auto meta = mirror.symlink_metadata(action.rel_path);
  std::string copy;
  if (meta) {
    auto moved = move_to_conflict_copy(step.engine, mirror, action.rel_path);
    if (!moved) return Failure(moved.error());
    copy = std::move(*moved);
  } else {
    copy = conflict_copy_path(step.engine, action.rel_path);
  }
  if (auto got = download_item(step, action.remote_id, action.rel_path, action.remote_hash); !got)
    return got;
  record_placed_files(step);
  if (meta && meta->is_dir()) {
    // A folder set aside is new to the service: the next pass sends it with its content.
    (void)store::log_activity(*step.engine.store, "conflict", action.rel_path, std::nullopt, copy);
    return {};
  }
  if (auto sent = upload_item(step, std::nullopt, std::nullopt, copy); !sent) {
    if (sent.error().kind() != api::UploadFailure::Kind::Rejected)
      return Failure(fmt::format("upload copie de conflit: {}", sent.error().debug()));
    (void)store::log_activity(*step.engine.store, "blocked", copy, std::string("up"), sent.error().text());
  }
  (void)store::log_activity(*step.engine.store, "conflict", action.rel_path, std::nullopt, copy);
  return {};
}

std::expected<void, std::string> carry_out(ApplyStep& step, const Conflict& action) {
  auto mirror = require_mirror(step.engine);
  if (!mirror) return Failure(mirror.error().text());
  auto read_only = step.engine.read_only_ids.read([&](const auto& ids) { return ids.contains(action.remote_id); });
  if (!read_only) return Failure(read_only.error());
  return *read_only ? restore_read_only(step, *mirror, action) : keep_both(step, *mirror, action);
}

// Whether the occupant at `path` is the copy of `row`'s item as last
// synchronised. A folder's own row records no content: it is that copy when
// everything in it is what its rows recorded, and nothing is held back there
// (a held copy goes up with a conflict copy, never to the quarantine). So a
// folder is never kept for holding what the service moved out of it.
std::expected<bool, std::string> is_untouched_copy(const SyncEngine& engine, const store::Mirror& mirror,
                                                   const std::string& path, const store::Entry& row) {
  auto meta = mirror.symlink_metadata(path);
  if (!meta) return false;
  if (meta->is_file()) return unchanged_since_row(row, *meta);
  if (!meta->is_dir() || row.item_type != "folder") return false;
  auto under = store::entries_under(*engine.store, path);
  if (!under) return Failure(under.error().text());
  if (std::ranges::any_of(*under, [](const store::Entry& e) { return e.status == "ignored"; })) return false;
  return !folder_has_kept_content(engine, path);
}

}  // namespace

std::expected<void, std::string> set_occupant_aside(const SyncEngine& engine, const store::Mirror& mirror,
                                                    const std::string& path, const store::Entry* replaced,
                                                    std::vector<std::string>& set_aside) {
  if (replaced) {
    auto untouched = is_untouched_copy(engine, mirror, path, *replaced);
    if (!untouched) return Failure(untouched.error());
    if (*untouched) {
      auto kept = move_to_local_trash(engine, path);
      if (!kept && !kept.error().is_not_found()) return Failure(kept.error().text());
      set_aside.push_back(path);
      return {};
    }
  }
  auto copy = move_to_conflict_copy(engine, mirror, path);
  if (!copy) return Failure(copy.error());
  set_aside.push_back(path);
  (void)store::log_activity(*engine.store, "conflict", path, std::nullopt, *copy);
  return {};
}

std::expected<void, std::string> resolve_conflict(ApplyStep& step, const Conflict& action,
                                                  const store::TransferRetry& retry) {
  auto due = retry.is_due();
  if (!due) return Failure(due.error());
  if (!*due) {
    step.defer(action.remote_id);
    return {};
  }
  auto done = carry_out(step, action);
  if (done) {
    if (auto cleared = retry.clear(); !cleared) return cleared;
    step.report.conflicts += 1;
    return {};
  }
  if (auto recorded = retry.record_failure(); !recorded) return recorded;
  logf(LogLevel::Warn, kLogTarget, "conflit {}: {}", action.rel_path, done.error());
  step.defer(action.remote_id);
  return {};
}

}  // namespace vorlix::sync
