#include "vorlix/sync/remote_actions.h"

#include <algorithm>

#include <fmt/format.h>

#include "rel_path.h"
#include "vorlix/api/drive_ops.h"
#include "vorlix/fault_point.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/download.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/name_parts.h"
#include "vorlix/sync/names.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kLogTarget = "vorlix_sync::engine";
// Hit after each request of a remote move, before the next one and before the row follows.
constexpr std::string_view kFaultSent = "remote_move.sent";

using Failure = std::unexpected<std::string>;

void log_activity_quietly(ApplyStep& step, std::string_view action, std::string_view rel_path,
                          std::optional<std::string> detail) {
  (void)store::log_activity(*step.engine.store, action, rel_path, std::string("up"), detail);
}

std::expected<void, std::string> create_remote_folder(ApplyStep& step, const MkdirRemote& action) {
  auto parent = resolve_parent_id(*step.engine.store, action.rel_path);
  if (!parent) return Failure(parent.error());
  const std::string name(last_name(action.rel_path));
  auto created = api::create_folder(step.engine.client, name, *parent);
  if (!created) return Failure(created.error().text());
  store::Entry row;
  row.remote_id = std::move(created->id);
  row.item_type = "folder";
  row.parent_remote_id = *parent;
  row.name = name;
  row.rel_path = action.rel_path;
  if (created->updated_at) row.remote_updated_at = std::move(*created->updated_at);
  // The row of a file gone from both sides may still hold the path (its row
  // is forgotten with the removals, later): the folder made in its place
  // takes the path, as an upload's row does.
  if (auto released = release_entry_path(step, action.rel_path, row.remote_id); !released) return released;
  if (auto ok = store::upsert_entry(*step.engine.store, row); !ok) return Failure(ok.error().text());
  return {};
}

// Whether another live item is named `name` in the service folder `parent`.
// Every item the pass knows there counts, placed or not (a left-out twin, one
// left unplaced), and so does every one it holds back, out of its view (an
// excluded folder, what stands where a held copy lies): the service refuses
// the name because of them all.
bool name_taken(const ApplyStep& step, std::string_view id, const std::optional<std::string>& parent,
                std::string_view name) {
  const auto holds_it = [&](const auto& entry) {
    const auto& [other_id, item] = entry;
    return other_id != id && !item.deleted && item.parent_id == parent && item.name == name;
  };
  return std::ranges::any_of(step.remote, holds_it) || std::ranges::any_of(step.held_back, holds_it);
}

// The item goes under a folder that is to take its own path (a file replaced
// by a folder holding it): the folder cannot be created while the item holds
// that name. The item steps aside under a temporary name in its folder and
// its row follows; the next pass creates the folder and moves it in.
// `held_name` is the name the item holds on the service. Answers the item's new path.
std::expected<std::string, std::string> step_aside(ApplyStep& step, const MoveRemote& action, store::Entry row,
                                                   std::string_view held_name) {
  const std::string name = temporary_name(held_name);
  auto ok = row.item_type == "folder" ? api::rename_folder(step.engine.client, action.remote_id, name)
                                      : api::rename_file(step.engine.client, action.remote_id, name);
  if (!ok) return Failure(ok.error().text());
  fault_point(kFaultSent);
  row.name = name;
  row.rel_path = child_rel_path(parent_path(action.from_rel), name);
  if (*ok) row.remote_updated_at = **ok;
  const std::string path = row.rel_path;
  if (auto moved = store::rename_entry_subtree(*step.engine.store, action.from_rel, path, row); !moved)
    return Failure(moved.error().text());
  return path;
}

// The row of a tracked file paired with a new local file, as the remote view
// and that local file describe it. A local move earlier in the pass may have
// dropped the row while taking its path (the folder the file lay in renamed
// here and moved there, another folder moving into its old place): the
// service still holds the item, and the change feed never sends it again
// unless it changes itself, so the move goes on rather than lose it. The
// local file holds the remote content: the pairing matched it to the last
// synchronised copy, unchanged there.
std::optional<store::Entry> row_from_remote_view(ApplyStep& step, const MoveRemote& action) {
  const auto it = step.remote.find(action.remote_id);
  if (it == step.remote.end() || it->second.deleted || it->second.is_dir) return std::nullopt;
  const RemoteItem& item = it->second;
  auto mirror = require_mirror(step.engine);
  if (!mirror) return std::nullopt;
  auto meta = mirror->symlink_metadata(action.to_rel);
  if (!meta || !meta->is_file()) return std::nullopt;
  return synced_file_row(action.remote_id, item, action.from_rel, &*meta, item.hash);
}

// Carries the move out; answers the item's path on the service afterwards.
std::expected<std::string, std::string> move_remote_item(ApplyStep& step, const MoveRemote& action) {
  auto row = store::entry_by_id(*step.engine.store, action.remote_id);
  if (!row) return Failure(row.error().text());
  if (!*row) *row = row_from_remote_view(step, action);
  if (!*row) return Failure("entrée inconnue");
  // The service may have renamed or moved the item meanwhile: compare with the
  // name and folder it holds now, or the request would leave the item in that
  // other place, or carry that other name to the new one.
  const auto current = step.remote.find(action.remote_id);
  const bool known = current != step.remote.end();
  const std::string_view held_name =
      known && !current->second.name.empty() ? std::string_view(current->second.name) : last_name(action.from_rel);
  const std::optional<std::string> held_parent = known ? current->second.parent_id : (*row)->parent_remote_id;
  const bool rename = held_name != last_name(action.to_rel);
  bool move = parent_path(action.from_rel) != parent_path(action.to_rel) || held_parent != (*row)->parent_remote_id;
  if (!move && known) {
    // A held row takes the service's parent while its path stays where its
    // copy lies: the folder holding the path here, when it has a row, tells
    // where the item goes.
    auto parent = resolve_parent_id(*step.engine.store, action.to_rel);
    move = parent && *parent != held_parent;
  }
  std::optional<std::string> new_parent;
  if (move) {
    // Under its own path here, or under the path it holds on the service: the
    // other device may have given it back the name of the folder meant to
    // hold it, after it stepped aside; that path then names the item on the
    // service and no folder is planned there, so it steps aside again.
    const auto& held_path = known ? current->second.rel_path : std::nullopt;
    const bool under_itself =
        is_strictly_under(action.to_rel, (*row)->rel_path) ||
        (held_path && is_strictly_under(action.to_rel, *held_path));
    if (under_itself) return step_aside(step, action, std::move(**row), held_name);
    auto parent = resolve_parent_id(*step.engine.store, action.to_rel);
    if (!parent) return Failure(parent.error());
    new_parent = *parent;
  }
  const bool is_folder = (*row)->item_type == "folder";
  const api::ApiClient& client = step.engine.client;
  // The service gives the item a new version with each request; the row must
  // name the last one, or a later upload of an edit is refused (412) pass after pass.
  std::optional<std::string> version;
  const auto send_rename_to = [&](std::string_view name) -> std::expected<void, std::string> {
    auto ok = is_folder ? api::rename_folder(client, action.remote_id, name)
                        : api::rename_file(client, action.remote_id, name);
    if (!ok) return Failure(ok.error().text());
    version = *ok;
    fault_point(kFaultSent);
    return {};
  };
  const auto send_rename = [&] { return send_rename_to(last_name(action.to_rel)); };
  const auto send_move = [&]() -> std::expected<void, std::string> {
    auto ok = is_folder ? api::move_folder(client, action.remote_id, new_parent)
                        : api::move_file(client, action.remote_id, new_parent);
    if (!ok) return Failure(ok.error().text());
    version = *ok;
    fault_point(kFaultSent);
    return {};
  };
  // The rename goes first, unless the new name is still taken in the folder
  // the item leaves: renamed there, it would be refused on every pass.
  const bool move_first =
      rename && move && name_taken(step, action.remote_id, held_parent, last_name(action.to_rel));
  if (move_first && name_taken(step, action.remote_id, new_parent, held_name)) {
    // Refused both ways (the new name taken where the item is, its present
    // name taken where it goes): it travels under a temporary name free in
    // both folders. Visible for a moment rather than hidden, so that no
    // device, nor this one should its store be lost, keeps it out of sight.
    // A stop between the steps leaves the item under that name; the next
    // pass finds the local file where the row does not say and moves it again.
    if (auto sent = send_rename_to(temporary_name(last_name(action.to_rel))); !sent) return Failure(sent.error());
  }
  if (move_first) {
    if (auto sent = send_move(); !sent) return Failure(sent.error());
  }
  if (rename) {
    if (auto sent = send_rename(); !sent) return Failure(sent.error());
  }
  if (move && !move_first) {
    if (auto sent = send_move(); !sent) return Failure(sent.error());
  }
  store::Entry moved = std::move(**row);
  moved.name = std::string(last_name(action.to_rel));
  if (move) moved.parent_remote_id = new_parent;
  if (version) moved.remote_updated_at = *version;
  if (moved.status == "ignored") {
    // An excluded folder carried on the service out of a folder renamed or
    // moved here: its row stays where its copy lies, and takes the service's
    // name and parent, as a received move gives it.
    if (auto ok = store::upsert_entry(*step.engine.store, moved); !ok) return Failure(ok.error().text());
    return action.to_rel;
  }
  moved.rel_path = action.to_rel;
  if (auto ok = store::rename_entry_subtree(*step.engine.store, action.from_rel, action.to_rel, moved); !ok)
    return Failure(ok.error().text());
  return action.to_rel;
}

// Rows under a folder about to be trashed whose item the service now holds
// outside it: the trash does not take those items along, so their rows must
// outlive the folder's, or the items would stay live and untracked; and so
// must the rows reachable only through them (a stale row whose children the
// pass placed where the service holds them). `here` is where the folder's
// row lies now: a move earlier in the pass may have carried it.
std::vector<std::string> rows_moved_out(const ApplyStep& step, const TrashRemote& action, const std::string& here) {
  std::vector<std::string> out;
  auto rows = store::entries_under(*step.engine.store, here);
  if (!rows) return out;
  const auto folder = step.remote.find(action.remote_id);
  const std::string& folder_path =
      folder != step.remote.end() && folder->second.rel_path ? *folder->second.rel_path : action.rel_path;
  for (auto& e : *rows) {
    const auto it = step.remote.find(e.remote_id);
    if (it == step.remote.end() || it->second.deleted || !it->second.rel_path) continue;
    if (!is_strictly_under(*it->second.rel_path, folder_path)) out.push_back(std::move(e.remote_id));
  }
  return out;
}

std::expected<void, std::string> trash_remote_item(ApplyStep& step, const TrashRemote& action) {
  auto row = store::entry_by_id(*step.engine.store, action.remote_id);
  // Without a row (another item took its path earlier in this pass) the
  // remote view still knows the kind: trashing a folder as a file is refused
  // as unknown, which would count as done and leave the folder live.
  const auto held = step.remote.find(action.remote_id);
  const bool is_folder = row && *row ? (*row)->item_type == "folder"
                                     : held != step.remote.end() && held->second.is_dir;
  auto ok = is_folder ? api::trash_folder(step.engine.client, action.remote_id)
                      : api::trash_file(step.engine.client, action.remote_id);
  if (!ok) {
    const api::ApiError& e = ok.error();
    const bool already_gone = e.kind() == api::ApiError::Kind::Rejected && (e.status() == 404 || e.status() == 410);
    if (!already_gone) return Failure(e.text());
  }
  const std::vector<std::string> kept =
      is_folder ? rows_moved_out(step, action, row && *row ? (*row)->rel_path : action.rel_path)
                : std::vector<std::string>{};
  (void)store::delete_entry_subtree(*step.engine.store, action.remote_id, kept);
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> resolve_parent_id(store::Store& store,
                                                                         std::string_view rel_path) {
  if (is_top_level(rel_path)) return std::nullopt;
  const std::string_view parent = parent_path(rel_path);
  auto row = store::entry_by_path(store, parent);
  if (!row) return Failure(row.error().text());
  if (!*row) return Failure(fmt::format("dossier parent inconnu: {}", parent));
  return (*row)->remote_id;
}

void mkdir_remote(ApplyStep& step, const MkdirRemote& action) {
  if (auto ok = create_remote_folder(step, action); !ok) {
    logf(LogLevel::Warn, kLogTarget, "mkdir distant {}: {}", action.rel_path, ok.error());
    step.report.errors += 1;
    return;
  }
  log_activity_quietly(step, "mkdir", action.rel_path, std::nullopt);
  step.report.folders += 1;
}

void move_remote(ApplyStep& step, const MoveRemote& action) {
  auto ok = move_remote_item(step, action);
  if (!ok) {
    logf(LogLevel::Warn, kLogTarget, "move distant {} → {}: {}", action.from_rel, action.to_rel, ok.error());
    // The row still holds the name and version from before the change this
    // pass received: replaying that change keeps the next attempt from
    // working on a stale name.
    step.defer(action.remote_id);
    return;
  }
  log_activity_quietly(step, "move", *ok, action.from_rel);
  step.report.moved += 1;
}

void trash_remote(ApplyStep& step, const TrashRemote& action) {
  if (auto ok = trash_remote_item(step, action); !ok) {
    logf(LogLevel::Warn, kLogTarget, "corbeille {}: {}", action.rel_path, ok.error());
    step.defer(action.remote_id);
    return;
  }
  log_activity_quietly(step, "trash", action.rel_path, std::nullopt);
  step.report.deleted += 1;
}

}  // namespace vorlix::sync
