#include "vorlix/sync/conflict.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "rel_path.h"
#include "vorlix/log.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/activity.h"
#include "vorlix/sync/conflict_copy.h"
#include "vorlix/sync/download.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/local_actions.h"
#include "vorlix/sync/local_moves.h"
#include "vorlix/sync/names.h"
#include "vorlix/sync/quarantine.h"
#include "vorlix/sync/scan.h"
#include "vorlix/sync/upload.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kLogTarget = "vorlix_sync::engine";

using Failure = std::unexpected<std::string>;

bool is_trashed(const RemoteView& remote, const std::string& remote_id) {
  const auto it = remote.find(remote_id);
  return it != remote.end() && it->second.deleted;
}

// The account may only read the item: the local edit at `here` goes to
// quarantine and the service's version comes back.
std::expected<void, std::string> restore_read_only(ApplyStep& step, const store::Mirror& mirror,
                                                   const Conflict& action, const std::string& here) {
  auto meta = mirror.symlink_metadata(here);
  if (meta) {
    if (auto kept = move_to_local_trash(step.engine, here); !kept) return Failure(kept.error().text());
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

// Whether the copy just set aside could be an item this plan trashes on the
// service (a file missing here, renamed onto the name the service gave
// another item meanwhile): that trash waits, and the copy, left for the next
// pass, is paired with it there as its rename, keeping its id.
std::expected<bool, std::string> awaited_by_a_trash(ApplyStep& step) {
  for (const std::string& id : step.trashed_ids) {
    auto row = store::entry_by_id(*step.engine.store, id);
    if (!row) return Failure(row.error().text());
    if (!*row) continue;
    auto could = step.set_aside.newest_could_be(step.engine, **row);
    if (!could || *could) return could;
  }
  return false;
}

// The local version at `here` goes aside under a conflict-copy name and is
// sent as a new file, unless a trash waits for it.
std::expected<void, std::string> keep_both(ApplyStep& step, const store::Mirror& mirror, const Conflict& action,
                                           const std::string& here) {
  auto meta = mirror.symlink_metadata(here);
  std::string copy;
  if (meta) {
    auto moved = move_to_conflict_copy(step.engine, mirror, here);
    if (!moved) return Failure(moved.error());
    copy = std::move(*moved);
    step.set_aside.add(here, copy, *meta);
  } else {
    copy = conflict_copy_path(step.engine, here);
  }
  if (auto got = download_item(step, action.remote_id, action.rel_path, action.remote_hash); !got)
    return got;
  record_placed_files(step);
  const bool folder = meta && meta->is_dir();
  auto awaited = meta && !folder ? awaited_by_a_trash(step) : std::expected<bool, std::string>(false);
  if (!awaited) return Failure(awaited.error());
  if (folder || *awaited) {
    // A folder set aside is new to the service: the next pass sends it with
    // its content. So does it a file a trash waits for, unless it pairs it.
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

std::expected<void, std::string> carry_out(ApplyStep& step, const Conflict& action, const std::string& here) {
  auto mirror = require_mirror(step.engine);
  if (!mirror) return Failure(mirror.error().text());
  auto read_only = step.engine.read_only_ids.read([&](const auto& ids) { return ids.contains(action.remote_id); });
  if (!read_only) return Failure(read_only.error());
  return *read_only ? restore_read_only(step, *mirror, action, here) : keep_both(step, *mirror, action, here);
}

// Whether the occupant at `path`, as `seen` there, is the copy of `row`'s
// item as last synchronised. A folder's own row records no content: it is
// that copy when everything in it is what its rows recorded, and nothing is
// held back there (a held copy goes up with a conflict copy, never to the
// quarantine). So a folder is never kept for holding what the service moved
// out of it.
std::expected<bool, std::string> is_untouched_copy(const SyncEngine& engine, const std::string& path,
                                                   const store::Metadata& seen, const store::Entry& row) {
  if (seen.is_file()) return unchanged_since_row(row, seen);
  if (!seen.is_dir() || row.item_type != "folder") return false;
  auto under = store::entries_under(*engine.store, path);
  if (!under) return Failure(under.error().text());
  if (std::ranges::any_of(*under, [](const store::Entry& e) { return e.status == "ignored"; })) return false;
  return !folder_has_kept_content(engine, path);
}

// Where the service's `item`, leaving the folder at `path` here, goes: into
// its service folder where that folder's row lies on disk (outside `path`),
// under its service name, and the row there of an item the service trashed,
// if any. Nothing when that folder is not there, or the row of a live item
// names the place, or what stands there cannot be read.
struct PlaceOut {
  std::string path;
  std::optional<store::Entry> replaced;
};
std::expected<std::optional<PlaceOut>, std::string> place_out_of(const SyncEngine& engine,
                                                                 const store::Mirror& mirror,
                                                                 const RemoteView& remote, const RemoteItem& item,
                                                                 const std::string& path) {
  std::string folder;  // the top of the space for an item without parent
  if (item.parent_id) {
    auto parent = store::entry_by_id(*engine.store, *item.parent_id);
    if (!parent) return Failure(parent.error().text());
    if (!*parent || (*parent)->item_type != "folder" || (*parent)->status == "ignored" ||
        is_at_or_under((*parent)->rel_path, path)) {
      return std::nullopt;
    }
    auto there = mirror.symlink_metadata((*parent)->rel_path);
    if (!there || !there->is_dir()) return std::nullopt;
    folder = std::move((*parent)->rel_path);
  }
  PlaceOut place{child_rel_path(folder, item.name), std::nullopt};
  auto taken = mirror.symlink_metadata(place.path);
  if (!taken && !taken.error().is_not_found()) return std::nullopt;
  auto row = store::entry_by_path(*engine.store, place.path);
  if (!row) return Failure(row.error().text());
  if (*row) {
    if (!is_trashed(remote, (*row)->remote_id)) return std::nullopt;
    place.replaced = std::move(**row);
  }
  return place;
}

// Moves the item of `row` to `to` here, flushes both folders, then its rows
// follow. What stands at the place is not that item and goes aside first, as
// a lone move's occupant does: what was made or moved there here keeps its
// own identity, the untouched copy of the item the service trashed there goes
// to the quarantine, and the rows left at the place go. Left in the folder
// about to go aside, the item would find its own move's source gone, and its
// row would land on that occupant.
std::expected<void, std::string> move_out(const SyncEngine& engine, const store::Mirror& mirror,
                                          const RemoteView& remote, const store::Entry& row, const RemoteItem& item,
                                          const PlaceOut& place, SetAside& set_aside) {
  const std::string& to = place.path;
  const store::Entry* replaced = place.replaced ? &*place.replaced : nullptr;
  if (auto taken = mirror.symlink_metadata(to); taken) {
    if (auto aside = set_occupant_aside(engine, mirror, to, replaced, set_aside); !aside) return aside;
  }
  if (replaced) {
    auto dropped = drop_rows_at(*engine.store, to, [&](const store::Entry& e) {
      return e.rel_path != to && !is_trashed(remote, e.remote_id);
    });
    if (!dropped) return dropped;
  }
  if (auto moved = mirror.rename_noreplace(row.rel_path, to); !moved) return Failure(moved.error().text());
  const auto failed =
      flush_folders(mirror, {std::string(parent_path(row.rel_path)), std::string(parent_path(to))});
  if (!failed.empty()) return Failure(failed.begin()->second);
  if (auto ok = store::follow_entry_move(*engine.store, {row.remote_id, row.rel_path, to, service_place(item)}); !ok) {
    return Failure(ok.error().text());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> move_out_what_the_service_moved_out(const SyncEngine& engine,
                                                                     const store::Mirror& mirror,
                                                                     const std::string& path,
                                                                     const RemoteView& remote, SetAside& set_aside) {
  auto rows = store::entries_under(*engine.store, path);
  if (!rows) return Failure(rows.error().text());
  std::ranges::sort(*rows, {}, &store::Entry::rel_path);  // a folder before what lies in it
  std::unordered_set<std::string_view> left;  // what moved out, and what lies in it went along
  // An item's service folder may itself leave later in the walk (a folder
  // after it by name): each round walks again what stayed, until one moves
  // nothing out.
  for (bool moved = true; moved;) {
    moved = false;
    for (const store::Entry& row : *rows) {
      if (row.status == "ignored" || is_at_or_under_any(left, row.rel_path)) continue;
      const auto item = remote.find(row.remote_id);
      if (item == remote.end() || item->second.deleted || !item->second.rel_path) continue;
      auto seen = mirror.symlink_metadata(row.rel_path);
      if (!seen || seen->is_dir() != (row.item_type == "folder")) continue;
      auto to = place_out_of(engine, mirror, remote, item->second, path);
      if (!to) return Failure(to.error());
      if (!*to) continue;
      if (auto out = move_out(engine, mirror, remote, row, item->second, **to, set_aside); !out) return out;
      set_aside.add_moved_out(row.remote_id, std::move((*to)->path));
      left.insert(row.rel_path);
      moved = true;
    }
  }
  return {};
}

std::expected<void, std::string> set_occupant_aside(const SyncEngine& engine, const store::Mirror& mirror,
                                                    const std::string& path, const store::Entry* replaced,
                                                    SetAside& set_aside) {
  auto seen = mirror.symlink_metadata(path);
  if (!seen) return Failure(fmt::format("copie de conflit: {}", seen.error().text()));
  if (replaced) {
    auto untouched = is_untouched_copy(engine, path, *seen, *replaced);
    if (!untouched) return Failure(untouched.error());
    if (*untouched) {
      auto kept = move_to_local_trash(engine, path);
      if (!kept && !kept.error().is_not_found()) return Failure(kept.error().text());
      set_aside.add_service_copy(path);
      return {};
    }
  }
  auto copy = move_to_conflict_copy(engine, mirror, path);
  if (!copy) return Failure(copy.error());
  // The copy of an item the service trashed or replaced holds no trash back
  // for what else it holds: the plan saw that where it lay.
  if (replaced) {
    set_aside.add_service_copy(path);
  } else {
    set_aside.add(path, *copy, *seen);
  }
  (void)store::log_activity(*engine.store, "conflict", path, std::nullopt, *copy);
  return {};
}

std::expected<void, std::string> resolve_conflict(ApplyStep& step, const Conflict& action, const std::string& here,
                                                  const store::TransferRetry& retry) {
  auto due = retry.is_due();
  if (!due) return Failure(due.error());
  if (!*due) {
    step.defer(action.remote_id);
    return {};
  }
  auto done = carry_out(step, action, here);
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
