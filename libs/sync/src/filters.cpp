#include "vorlix/sync/filters.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "held_copy_identities.h"
#include "rel_path.h"
#include "vorlix/json.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kConfirmedKey = "confirmed_deletion_plan";
constexpr std::string_view kBlockedDetail = "accès en lecture seule ; modification locale conservée, aucun envoi effectué";

std::expected<std::vector<std::string>, std::string> read_id_list(store::Store& store, std::string_view key) {
  auto value = store::get_config(store, key);
  if (!value) return std::unexpected(value.error().text());
  if (!*value) return std::vector<std::string>{};
  auto doc = json::parse(**value);
  if (!doc || doc->kind() != json::Value::Kind::Array) return std::vector<std::string>{};
  std::vector<std::string> ids;
  for (const json::Value& element : doc->as_array()) {
    if (element.kind() != json::Value::Kind::String) return std::vector<std::string>{};
    ids.push_back(element.as_string());
  }
  return ids;
}

using PathSet = std::unordered_set<std::string_view>;

// The rel_paths of the read-only items the remote view places (views into it).
PathSet read_only_folders(const RemoteView& remote, const std::set<std::string>& read_only_ids) {
  PathSet folders;
  for (const std::string& id : read_only_ids) {
    auto it = remote.find(id);
    if (it != remote.end() && it->second.rel_path) folders.insert(*it->second.rel_path);
  }
  return folders;
}

// The path a dropped action is reported under, or nothing when it is kept.
std::optional<std::string> blocked_path(const PlanAction& action, const std::set<std::string>& ro,
                                        const PathSet& ro_folders) {
  auto inside = [&](const std::string& path) { return is_strictly_under_any(ro_folders, path); };
  if (const auto* a = std::get_if<MkdirRemote>(&action)) {
    if (inside(a->rel_path)) return a->rel_path;
  } else if (const auto* a = std::get_if<UploadNew>(&action)) {
    if (inside(a->rel_path)) return a->rel_path;
  } else if (const auto* a = std::get_if<UploadEdit>(&action)) {
    if (ro.contains(a->remote_id)) return a->rel_path;
  } else if (const auto* a = std::get_if<MoveRemote>(&action)) {
    if (ro.contains(a->remote_id) || inside(a->to_rel)) return a->to_rel;
  } else if (const auto* a = std::get_if<TrashRemote>(&action)) {
    if (ro.contains(a->remote_id)) return a->rel_path;
  }
  return std::nullopt;
}

// Where the remote view places the live item `id`, if it does.
const std::string* placed_path(const RemoteView& remote, const std::string& id) {
  const auto it = remote.find(id);
  if (it == remote.end() || it->second.deleted || !it->second.rel_path) return nullptr;
  return &*it->second.rel_path;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> load_selective_exclusions(store::Store& store) {
  return read_id_list(store, "selective_sync_excluded");
}

std::expected<void, std::string> save_selective_exclusions(store::Store& store, const std::string& root,
                                                           const std::vector<std::string>& excluded,
                                                           FileCalls& calls) {
  auto text = write_text_array(excluded);
  if (!text) return std::unexpected(text.error());
  if (auto w = store::set_config(store, "selective_sync_excluded", *text); !w) return std::unexpected(w.error().text());
  auto mirror = store::Mirror::open(root, calls);
  if (!mirror) return {};  // no copy to remember: the pass will say what ails the folder
  return remember_excluded_copies(store, *mirror, excluded);
}

std::expected<std::vector<std::string>, std::string> read_applied_exclusions(store::Store& store) {
  return read_id_list(store, "selective_sync_excluded_applied");
}

bool has_reincluded_folder(const std::vector<std::string>& applied, const std::vector<std::string>& current) {
  return std::ranges::any_of(applied, [&](const std::string& id) { return std::ranges::find(current, id) == current.end(); });
}

std::vector<std::string> excluded_paths(const std::vector<std::string>& ids, const RemoteView& remote) {
  std::vector<std::string> paths;
  for (const std::string& id : ids) {
    auto it = remote.find(id);
    if (it != remote.end() && it->second.rel_path) paths.push_back(*it->second.rel_path);
  }
  return paths;
}

bool is_excluded_path(const std::vector<std::string>& excluded, std::string_view path) {
  return std::ranges::any_of(excluded, [&](const std::string& x) { return is_at_or_under(path, x); });
}

NarrowedViews narrow_views(const std::vector<std::string>& excluded, BaseView base, LocalView local,
                           RemoteView remote) {
  BaseView taken;
  if (!excluded.empty()) {
    const PathSet folders(excluded.begin(), excluded.end());
    for (auto it = base.begin(); it != base.end();) {
      if (is_at_or_under_any(folders, it->first)) {
        taken.insert(base.extract(it++));
      } else {
        ++it;
      }
    }
    std::erase_if(local, [&](const auto& kv) { return is_at_or_under_any(folders, kv.first); });
    std::erase_if(remote, [&](const auto& kv) {
      return kv.second.rel_path && is_at_or_under_any(folders, *kv.second.rel_path);
    });
  }
  return {std::move(base), std::move(local), std::move(remote), std::move(taken)};
}

bool is_inside_read_only_folder(const RemoteView& remote, const std::set<std::string>& read_only_ids,
                                std::string_view path) {
  return is_strictly_under_any(read_only_folders(remote, read_only_ids), path);
}

std::vector<PlanAction> filter_read_only_actions(std::vector<PlanAction> plan,
                                                 const std::set<std::string>& read_only_ids,
                                                 const RemoteView& remote, store::Store& store,
                                                 std::uint64_t& blocked) {
  if (read_only_ids.empty()) return plan;
  const PathSet ro_folders = read_only_folders(remote, read_only_ids);
  std::vector<PlanAction> kept;
  kept.reserve(plan.size());
  for (PlanAction& action : plan) {
    auto path = blocked_path(action, read_only_ids, ro_folders);
    if (!path) {
      kept.push_back(std::move(action));
      continue;
    }
    ++blocked;
    // A change that stays blocked pass after pass is listed once; a failed row changes nothing.
    (void)store::log_activity_if_changed(store, "blocked", *path, std::string("up"), std::string(kBlockedDetail));
  }
  return kept;
}

namespace {

struct GuardedDeletions {
  std::vector<std::string> list;  // "remote_id:updated_at", base rows first
  std::size_t kept_out = 0;       // how many of them the exclusions kept out of the base view
};

// The item `id` as the pass knows it, in the views or set aside.
const RemoteItem* known_item(const RemoteView& remote, const RemoteView& set_aside, const std::string& id) {
  if (const auto it = remote.find(id); it != remote.end()) return &it->second;
  if (const auto it = set_aside.find(id); it != set_aside.end()) return &it->second;
  return nullptr;
}

// Whether one of the service's folders holding `id`, up to the top, is in
// `trashed`. Parents are followed even where the item is left unplaced. The
// answer for each folder on the way is kept in `known`, so that a pass walks
// each chain of parents once whatever the number of rows under it.
bool inside_trashed(const std::string& id, const std::unordered_set<std::string_view>& trashed,
                    const RemoteView& remote, const RemoteView& set_aside,
                    std::unordered_map<std::string, bool>& known) {
  std::vector<std::string> walked;
  bool inside = false;
  const RemoteItem* item = known_item(remote, set_aside, id);
  for (std::size_t steps = remote.size() + set_aside.size(); item && item->parent_id && steps > 0; --steps) {
    const std::string& parent = *item->parent_id;
    if (trashed.contains(parent)) {
      inside = true;
      break;
    }
    if (const auto seen = known.find(parent); seen != known.end()) {
      inside = seen->second;
      break;
    }
    walked.push_back(parent);
    item = known_item(remote, set_aside, parent);
  }
  for (std::string& folder : walked) known.emplace(std::move(folder), inside);
  return inside;
}

GuardedDeletions collect_guarded_deletions(const BaseView& base, const std::vector<PlanAction>& plan,
                                           const RemoteView& remote, const RemoteView& set_aside,
                                           const BaseView& held_rows) {
  // Each trash takes on the service whatever it holds there now: an item the
  // service moved into a trashed folder goes with it although its row lies
  // elsewhere, or is held here, or the item is left unplaced, so it counts
  // too, or a mass deletion would slip under the thresholds.
  PathSet trashed_base;    // where the rows of the trashed items lie
  PathSet trashed_remote;  // where the service holds them now
  std::unordered_set<std::string_view> trashed_ids;
  const auto trashes = static_cast<std::size_t>(
      std::ranges::count_if(plan, [](const PlanAction& a) { return std::holds_alternative<TrashRemote>(a); }));
  if (trashes == 0) return {};
  trashed_base.reserve(trashes);
  trashed_remote.reserve(trashes);
  trashed_ids.reserve(trashes);
  for (const PlanAction& action : plan) {
    const auto* t = std::get_if<TrashRemote>(&action);
    if (!t) continue;
    const std::string* now = placed_path(remote, t->remote_id);
    trashed_base.insert(t->rel_path);
    trashed_remote.insert(now ? *now : t->rel_path);
    trashed_ids.insert(t->remote_id);
  }
  GuardedDeletions deletions;
  // Where the service holds an item is looked up only when no trash covers where its row lies.
  std::unordered_map<std::string, bool> known;  // folder id -> inside a trashed folder
  const auto taken_on_service = [&](const std::string& id) {
    const std::string* now = placed_path(remote, id);
    if (!now) now = placed_path(set_aside, id);
    return (now && is_at_or_under_any(trashed_remote, *now)) ||
           inside_trashed(id, trashed_ids, remote, set_aside, known);
  };
  // The ids listed, each once: an item set aside may have a row as well. Only
  // what is kept out of the base can come twice.
  const bool kept_out_too = !held_rows.empty() || !set_aside.empty();
  std::unordered_set<std::string_view> counted;
  for (const auto& [path, entry] : base) {
    if (is_at_or_under_any(trashed_base, path) || taken_on_service(entry.remote_id)) {
      deletions.list.push_back(entry.remote_id + ":" + entry.remote_updated_at);
      if (kept_out_too) counted.insert(entry.remote_id);
    }
  }
  // A tracked item held here, or an excluded folder and what it holds, that
  // the service keeps under a trashed folder goes to the trash with it,
  // although the exclusion keeps it out of the plan.
  for (const auto& [path, entry] : held_rows) {
    if (taken_on_service(entry.remote_id) && counted.insert(entry.remote_id).second) {
      deletions.list.push_back(entry.remote_id + ":" + entry.remote_updated_at);
      ++deletions.kept_out;
    }
  }
  for (const auto& [id, item] : set_aside) {
    if (taken_on_service(id) && counted.insert(id).second) {
      deletions.list.push_back(id + ":" + item.updated_at);
      ++deletions.kept_out;
    }
  }
  return deletions;
}

}  // namespace

std::vector<std::string> next_guarded_deletion(const BaseView& base, const std::vector<PlanAction>& plan,
                                               const RemoteView& remote, const RemoteView& set_aside,
                                               const BaseView& held_rows) {
  return collect_guarded_deletions(base, plan, remote, set_aside, held_rows).list;
}

namespace {

// Stores what is left of the confirmation (none: the key goes).
std::expected<void, SyncError> keep_confirmed(store::Store& store, const std::vector<std::string>& left) {
  if (left.empty()) {
    if (auto d = store::delete_config(store, kConfirmedKey); !d) return std::unexpected(d.error().text());
    return {};
  }
  auto text = write_text_array(left);
  if (!text) return std::unexpected(text.error());
  if (auto w = store::set_config(store, kConfirmedKey, *text); !w) return std::unexpected(w.error().text());
  return {};
}

}  // namespace

std::expected<void, SyncError> check_mass_deletion(store::Store& store, const std::vector<PlanAction>& plan,
                                                   const BaseView& base, const LocalView& local,
                                                   const RemoteView& remote, const RemoteView& set_aside,
                                                   const BaseView& held_rows) {
  auto [deletions, kept_out] = collect_guarded_deletions(base, plan, remote, set_aside, held_rows);
  const std::size_t n = deletions.size();
  const std::size_t total = base.size() + kept_out;  // the share of the rows trashed never shrinks
  const bool guarded = local.empty() ? n >= 3 : (n >= 20 && 2 * n >= total);
  auto confirmed = read_id_list(store, kConfirmedKey);
  if (!confirmed) return std::unexpected(confirmed.error());
  const std::unordered_set<std::string_view> given(confirmed->begin(), confirmed->end());
  const bool covered = std::ranges::all_of(deletions, [&](const std::string& d) { return given.contains(d); });
  if (guarded && !covered) {
    auto list = write_text_array(deletions);
    if (!list) return std::unexpected(list.error());
    if (auto w = store::set_config(store, "pending_deletion_plan", *list); !w) return std::unexpected(w.error().text());
    return std::unexpected(SyncError::suspended(fmt::format(
        "suppression massive de {} éléments sur {} — synchronisation suspendue par sécurité. Confirmez les "
        "suppressions ou resynchronisez cet espace.",
        n, total)));
  }
  // A confirmation holds for what it listed, or a part of it, until a pass
  // sends those trashes: what this plan no longer trashes leaves it, so a
  // later list holding that again asks again. A confirmation of just this
  // list (distinct entries, as many) keeps it all and is not written again.
  const bool exactly_listed = covered && given.size() == n && confirmed->size() == n;
  if (!confirmed->empty() && !exactly_listed) {
    const std::unordered_set<std::string_view> listed(deletions.begin(), deletions.end());
    std::erase_if(*confirmed, [&](const std::string& c) { return !listed.contains(c); });
    if (auto kept = keep_confirmed(store, *confirmed); !kept) return kept;
  }
  if (auto d = store::delete_config(store, "pending_deletion_plan"); !d) return std::unexpected(d.error().text());
  return {};
}

std::expected<void, SyncError> spend_confirmed_deletions(store::Store& store) {
  auto confirmed = read_id_list(store, kConfirmedKey);
  if (!confirmed) return std::unexpected(confirmed.error());
  if (confirmed->empty()) return {};
  // "remote_id:remote_updated_at": the item is still tracked while its row stands.
  std::vector<std::string_view> ids;
  ids.reserve(confirmed->size());
  for (const std::string& c : *confirmed) ids.push_back(std::string_view(c).substr(0, c.find(':')));
  auto rows = store::entry_paths_by_id(store, ids);
  if (!rows) return std::unexpected(rows.error().text());
  std::vector<std::string> left;
  for (std::size_t i = 0; i < confirmed->size(); ++i) {
    if ((*rows)[i]) left.push_back(std::move((*confirmed)[i]));
  }
  if (left.size() == confirmed->size()) return {};
  return keep_confirmed(store, left);
}

std::expected<std::string, std::string> write_text_array(const std::vector<std::string>& texts) {
  try {
    return nlohmann::json(texts).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace vorlix::sync
