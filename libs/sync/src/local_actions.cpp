#include "vorlix/sync/local_actions.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "rel_path.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/conflict_copy.h"
#include "vorlix/sync/download.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/names.h"
#include "vorlix/sync/quarantine.h"
#include "vorlix/sync/scan.h"
#include "vorlix/unicode.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kLogTarget = "vorlix_sync::engine";
constexpr std::string_view kKeptDetail = "contenu local jamais synchronisé conservé — sera renvoyé";

using Failure = std::unexpected<std::string>;

// The places the step holds back strictly under `folder`.
std::vector<std::string> held_places_in(const ApplyStep& step, std::string_view folder) {
  std::vector<std::string> held;
  std::ranges::copy_if(step.held_here, std::back_inserter(held),
                       [&](const std::string& p) { return is_strictly_under(p, folder); });
  return held;
}

bool is_live(const RemoteView& remote, const std::string& remote_id) {
  const auto it = remote.find(remote_id);
  return it != remote.end() && !it->second.deleted;
}

// A fresh look at the item at `rel_path`: nullopt when nothing is there. Only a
// missing item counts as gone; any other failure leaves it in doubt, and in place.
std::expected<std::optional<store::Metadata>, std::string> look_at(const store::Mirror& mirror,
                                                                   std::string_view rel_path) {
  auto meta = mirror.symlink_metadata(rel_path);
  if (meta) return *meta;
  if (meta.error().is_not_found()) return std::nullopt;
  return Failure(meta.error().text());
}

std::expected<std::optional<store::Metadata>, std::string> look_at(const SyncEngine& engine,
                                                                   std::string_view rel_path) {
  auto mirror = require_mirror(engine);
  if (!mirror) return Failure(mirror.error().text());
  return look_at(*mirror, rel_path);
}

// Makes room for a new folder at the action's path, where something other than a folder lies.
// Answers false when the path belongs to a live file tracked under another id, whose own turn
// frees it (the action is deferred). A tracked folder's row owns no file there: the folder was
// replaced here, and what replaced it is set aside like any untracked file, or the folder's
// own turn would wait, pass after pass, to be made beneath that file.
std::expected<bool, std::string> clear_folder_place(ApplyStep& step, const store::Mirror& mirror,
                                                    const MkdirLocal& action) {
  auto row = store::entry_by_path(*step.engine.store, action.rel_path);
  if (!row) return Failure(row.error().text());
  if (*row && (*row)->remote_id != action.remote_id && (*row)->item_type != "folder" &&
      is_live(step.remote, (*row)->remote_id)) {
    return false;
  }
  auto meta = look_at(mirror, action.rel_path);
  if (!meta) return Failure(meta.error());
  if (!*meta) return true;
  if ((*meta)->is_file() && must_keep_file(*step.engine.store, action.rel_path, **meta)) {
    // A file never sent, or changed since: it stays in sight beside the
    // folder as a conflict copy, which the next pass sends as a new file (or
    // pairs with a file missing here, renamed onto this name).
    auto copy = move_to_conflict_copy(step.engine, mirror, action.rel_path);
    if (!copy) return Failure(copy.error());
    step.set_aside.add(action.rel_path, *copy, **meta);
    (void)store::log_activity(*step.engine.store, "conflict", action.rel_path, std::nullopt, *copy);
    return true;
  }
  // The unchanged copy its row recorded (of an item the service no longer
  // holds there), or a link, which no tracked item can be: no trash waits for it.
  if (auto moved = move_to_local_trash(step.engine, action.rel_path); !moved) return Failure(moved.error().text());
  step.set_aside.add_service_copy(action.rel_path);
  return true;
}

// Quarantines the item at `rel_path` after a fresh look at it.
std::expected<Removal, std::string> quarantine_item(const SyncEngine& engine, std::string_view rel_path) {
  auto meta = look_at(engine, rel_path);
  if (!meta) return Failure(meta.error());
  if (!*meta) return Removal::Removed;
  if (auto moved = move_to_local_trash(engine, rel_path); !moved) return Failure(moved.error().text());
  return Removal::Removed;
}

}  // namespace

std::expected<Removal, std::string> remove_gone_item(const SyncEngine& engine, std::string_view rel_path,
                                                     const std::vector<std::string>& kept) {
  auto found = look_at(engine, rel_path);
  if (!found) return Failure(found.error());
  if (!*found) return Removal::Removed;
  const store::Metadata& meta = **found;
  if (meta.is_file()) {
    if (must_keep_file(*engine.store, rel_path, meta)) {
      logf(LogLevel::Info, kLogTarget, "{}: modifié depuis le scan — conservé au lieu d'être supprimé", rel_path);
      return Removal::Kept;
    }
    return quarantine_item(engine, rel_path);
  }
  if (meta.is_dir()) {
    if (kept.empty() && !folder_has_kept_content(engine, rel_path)) return quarantine_item(engine, rel_path);
    auto all_gone = quarantine_folder_contents(engine, rel_path, kept);
    if (!all_gone) return Failure(all_gone.error());
    return *all_gone ? Removal::Removed : Removal::Kept;
  }
  return quarantine_item(engine, rel_path);
}

bool must_keep_file(store::Store& store, std::string_view rel_path, const store::Metadata& metadata) {
  auto row = store::entry_by_path(store, rel_path);
  if (!row || !*row) return true;
  const store::Entry& entry = **row;
  const bool same_time = entry.local_mtime_ns == metadata_mtime_ns(metadata);
  const bool same_size = entry.local_size && *entry.local_size == metadata.size;
  return !(same_time && same_size);
}

bool folder_has_kept_content(const SyncEngine& engine, std::string_view rel_path) {
  auto mirror = require_mirror(engine);
  if (!mirror) return true;
  auto listing = mirror->read_dir(rel_path);
  if (!listing) return true;
  for (const auto& entry : *listing) {
    if (!is_valid_utf8(entry.name)) return true;
    if (is_ignored_name(entry.name)) continue;
    const std::string child = child_rel_path(rel_path, entry.name);
    switch (entry.metadata.type) {
      case store::FileType::Symlink:
        return true;
      case store::FileType::Regular:
        if (must_keep_file(*engine.store, child, entry.metadata)) return true;
        break;
      case store::FileType::Directory:
        if (folder_has_kept_content(engine, child)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

std::expected<bool, std::string> quarantine_folder_contents(const SyncEngine& engine, std::string_view rel_path,
                                                            const std::vector<std::string>& kept) {
  auto mirror = require_mirror(engine);
  if (!mirror) return Failure(mirror.error().text());
  auto listing = mirror->read_dir(rel_path);
  if (!listing) return Failure(listing.error().text());
  bool all_gone = true;
  for (const auto& entry : *listing) {
    if (!is_valid_utf8(entry.name)) {
      all_gone = false;
      continue;
    }
    const std::string child = child_rel_path(rel_path, entry.name);
    if (std::ranges::find(kept, child) != kept.end()) {
      all_gone = false;
      continue;
    }
    if (!is_ignored_name(entry.name)) {
      if (entry.metadata.is_dir()) {
        auto sub = quarantine_folder_contents(engine, child, kept);
        if (!sub) return sub;
        all_gone = all_gone && *sub;
        continue;
      }
      if (entry.metadata.is_symlink() || must_keep_file(*engine.store, child, entry.metadata)) {
        all_gone = false;
        continue;
      }
    }
    if (auto moved = move_to_local_trash(engine, child); !moved) return Failure(moved.error().text());
  }
  if (all_gone) {
    if (auto removed = mirror->remove_dir(rel_path); !removed) return Failure(removed.error().text());
  }
  return all_gone;
}

// True when the entries row at the action's path belongs to another item that
// the service still holds at another path (a local move will follow it there).
static std::expected<bool, std::string> folder_moving_away(const ApplyStep& step, const MkdirLocal& action) {
  auto row = store::entry_by_path(*step.engine.store, action.rel_path);
  if (!row) return Failure(row.error().text());
  if (!*row || (*row)->remote_id == action.remote_id) return false;
  const auto it = step.remote.find((*row)->remote_id);
  return it != step.remote.end() && !it->second.deleted && it->second.rel_path &&
         *it->second.rel_path != action.rel_path;
}

// True when the folder's parent is tracked here at another path than the one
// the service gives it: the parent's local move comes later in the pass, and a
// folder made now would raise an untracked parent in its way, set aside then
// as a conflict copy with the new folder inside. The folder waits a pass.
static std::expected<bool, std::string> parent_still_elsewhere(const ApplyStep& step, const MkdirLocal& action) {
  const auto it = step.remote.find(action.remote_id);
  if (it == step.remote.end() || !it->second.parent_id) return false;
  auto row = store::entry_by_id(*step.engine.store, *it->second.parent_id);
  if (!row) return Failure(row.error().text());
  return *row && (*row)->rel_path != parent_path(action.rel_path);
}

// A folder that waits for its parent's move while its own row still names a
// place where nothing lies here (deleted here, brought back for what it holds
// back): that row would keep the place taken, and when the parent moves into
// it, each would wait for the other on every pass. The row alone moves to the
// place the folder is to be made at, where the rows of what the service holds
// in it already lie; the rows below its old place stay where they are.
static std::expected<void, std::string> free_left_place(ApplyStep& step, const MkdirLocal& action) {
  auto row = store::entry_by_id(*step.engine.store, action.remote_id);
  if (!row) return Failure(row.error().text());
  if (!*row || (*row)->rel_path == action.rel_path) return {};
  auto mirror = require_mirror(step.engine);
  if (!mirror) return Failure(mirror.error().text());
  auto there = mirror->symlink_metadata((*row)->rel_path);
  if (there || !there.error().is_not_found()) return {};
  auto taken = store::entry_by_path(*step.engine.store, action.rel_path);
  if (!taken) return Failure(taken.error().text());
  if (*taken) return {};
  const auto it = step.remote.find(action.remote_id);
  if (it == step.remote.end()) return {};
  store::Entry moved = std::move(**row);
  moved.rel_path = action.rel_path;
  moved.name = it->second.name;
  moved.parent_remote_id = it->second.parent_id;
  if (auto ok = store::upsert_entry(*step.engine.store, moved); !ok) return Failure(ok.error().text());
  return {};
}

std::expected<void, std::string> mkdir_local(ApplyStep& step, const MkdirLocal& action) {
  auto waiting = parent_still_elsewhere(step, action);
  if (!waiting) return Failure(waiting.error());
  if (*waiting) {
    if (auto freed = free_left_place(step, action); !freed) return freed;
    step.put_off(action.remote_id, action.rel_path);
    return {};
  }
  auto mirror = require_mirror(step.engine);
  if (!mirror) return Failure(mirror.error().text());
  auto meta = mirror->symlink_metadata(action.rel_path);
  if (meta && !meta->is_dir()) {
    auto cleared = clear_folder_place(step, *mirror, action);
    if (!cleared) return Failure(cleared.error());
    if (!*cleared) {
      step.put_off(action.remote_id, action.rel_path);
      return {};
    }
  } else if (meta) {
    // The folder there may be a tracked one that a local move takes elsewhere
    // later in this pass: it is not this item's. The path is free next pass.
    auto leaving = folder_moving_away(step, action);
    if (!leaving) return Failure(leaving.error());
    if (*leaving) {
      step.put_off(action.remote_id, action.rel_path);
      return {};
    }
  }
  std::expected<void, std::string> made = make_folders_of(step, *mirror, action.rel_path);
  if (made) {
    if (auto dir = mirror->create_dir_all(action.rel_path); !dir) made = Failure(dir.error().text());
  }
  if (!made) {
    logf(LogLevel::Warn, kLogTarget, "mkdir {}: {}", action.rel_path, made.error());
    step.defer(action.remote_id);
    return {};
  }
  const auto it = step.remote.find(action.remote_id);
  if (it != step.remote.end()) {
    const RemoteItem& item = it->second;
    if (auto ok = release_entry_path(step, action.rel_path, action.remote_id); !ok) return ok;
    store::Entry row;
    row.remote_id = action.remote_id;
    row.item_type = "folder";
    row.parent_remote_id = item.parent_id;
    row.name = item.name;
    row.rel_path = action.rel_path;
    row.remote_updated_at = item.updated_at;
    if (auto ok = store::upsert_entry(*step.engine.store, row); !ok) return Failure(ok.error().text());
  }
  step.report.folders += 1;
  return {};
}

void adopt_converged(ApplyStep& step, const AdoptConverged& action) {
  const auto it = step.remote.find(action.remote_id);
  if (it == step.remote.end()) return;
  auto recorded = record_synced_file(step, action.remote_id, it->second, action.rel_path, it->second.hash);
  if (!recorded) {
    logf(LogLevel::Warn, kLogTarget, "adoption {}: {}", action.rel_path, recorded.error());
    step.defer(action.remote_id);
    return;
  }
  step.report.adopted += 1;
}

std::expected<std::vector<std::string>, std::string> rows_held_in(const ApplyStep& step, std::string_view folder) {
  std::vector<std::string> ids;
  const std::vector<std::string> held = held_places_in(step, folder);
  if (held.empty()) return ids;
  auto rows = store::entries_under(*step.engine.store, folder);
  if (!rows) return Failure(rows.error().text());
  const std::unordered_set<std::string_view> places(held.begin(), held.end());
  for (store::Entry& row : *rows) {
    if (is_at_or_under_any(places, row.rel_path)) ids.push_back(std::move(row.remote_id));
  }
  return ids;
}

std::expected<void, SyncError> delete_local(ApplyStep& step, const DeleteLocal& action) {
  store::Store& store = *step.engine.store;
  auto row = store::entry_by_path(store, action.rel_path);
  if (!row) return Failure(row.error().text());
  if (*row && (*row)->remote_id != action.remote_id) {
    // The path now belongs to another tracked item: only this action's stale row goes.
    if (auto ok = store::delete_entry(store, action.remote_id); !ok) return Failure(ok.error().text());
    return {};
  }
  if (auto ok = step.advance(action.rel_path); !ok) return ok;
  // What the pass holds back inside stays where it lies, its rows too.
  auto removal = remove_gone_item(step.engine, action.rel_path, held_places_in(step, action.rel_path));
  if (!removal) {
    logf(LogLevel::Warn, kLogTarget, "suppression {}: {}", action.rel_path, removal.error());
    step.defer(action.remote_id);
    return {};
  }
  auto kept = rows_held_in(step, action.rel_path);
  if (!kept) return Failure(kept.error());
  if (auto ok = store::delete_entry_subtree(store, action.remote_id, *kept); !ok) {
    logf(LogLevel::Warn, kLogTarget, "suppression (base) {}: {}", action.rel_path, ok.error().text());
    step.defer(action.remote_id);
    return {};
  }
  const auto detail = gone_item_detail(*removal);
  (void)store::log_activity(store, "delete", action.rel_path, std::string("down"),
                            detail ? std::optional<std::string>(*detail) : std::nullopt);
  step.report.deleted += 1;
  return {};
}

std::optional<std::string_view> gone_item_detail(Removal removal) {
  return removal == Removal::Kept ? std::optional(kKeptDetail) : std::nullopt;
}

void forget_entry(ApplyStep& step, const ForgetEntry& action) {
  if (!store::delete_entry(*step.engine.store, action.remote_id)) step.deferred_ids.insert(action.remote_id);
}

}  // namespace vorlix::sync
