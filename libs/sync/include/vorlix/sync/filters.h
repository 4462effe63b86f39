// The layers around the reconciler: selective-sync narrowing of the views, the
// read-only filter of the plan, and the mass-deletion guard that stops a pass
// until the user confirms the exact list of deletions.
//
// Pure functions apart from the store reads and writes named below; they run
// on the pass's thread.
// Errors: check_mass_deletion answers the mass-deletion text (kind Suspended)
// or a store failure's text() (kind Other); write_text_array the writer's text; the readers of the
// exclusion lists the store's text of a failed read (a value that does not parse is an empty list).
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/durable_file.h"
#include "vorlix/store/store.h"
#include "vorlix/sync/error.h"
#include "vorlix/sync/plan.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

// The remote ids in selective_sync_excluded / selective_sync_excluded_applied.
// An absent key or anything but a JSON array of texts gives the empty list;
// a failed store read is the store's text, never an empty list: taken as
// "nothing excluded", it would let a pass send what lies under every excluded
// folder, and shorten the applied list written back.
std::expected<std::vector<std::string>, std::string> load_selective_exclusions(store::Store& store);
// Writes the person's choice into selective_sync_excluded, then remembers
// which folder here is the copy of each excluded one (the folder at its
// row's place under the space folder `root`, when it opens): moved or
// renamed here before a pass applies the list, the copy is still found and
// held (its identity read through `calls`, as the pass's mirror reads it).
// Errors: the store's text or the JSON writer's; the list stands once
// written.
[[nodiscard]] std::expected<void, std::string> save_selective_exclusions(store::Store& store, const std::string& root,
                                                                         const std::vector<std::string>& excluded,
                                                                         FileCalls& calls = system_file_calls());
std::expected<std::vector<std::string>, std::string> read_applied_exclusions(store::Store& store);

// True when some id of `applied` is not in `current`: a folder excluded at the
// last commit is included again.
bool has_reincluded_folder(const std::vector<std::string>& applied, const std::vector<std::string>& current);

// The rel_path of every excluded id the remote view holds and can place, in
// the order of `ids`.
std::vector<std::string> excluded_paths(const std::vector<std::string>& ids, const RemoteView& remote);

// True when `path` equals an excluded path or lies under one (byte comparison).
bool is_excluded_path(const std::vector<std::string>& excluded, std::string_view path);

struct NarrowedViews {
  BaseView base;
  LocalView local;
  RemoteView remote;
  BaseView taken;  // the rows taken out of `base`
};

// The views without anything at or under an excluded path; remote items that
// cannot be placed (no rel_path) are kept. Order is unchanged.
NarrowedViews narrow_views(const std::vector<std::string>& excluded, BaseView base, LocalView local,
                           RemoteView remote);

// True when `path` lies strictly under the rel_path of a read-only item.
bool is_inside_read_only_folder(const RemoteView& remote, const std::set<std::string>& read_only_ids,
                                std::string_view path);

// The plan without the actions that would change a read-only item (order
// kept). Each dropped action adds one to `blocked` and writes a "blocked"
// activity row unless the same row is already the newest for its path; a
// failure of that write is ignored.
std::vector<PlanAction> filter_read_only_actions(std::vector<PlanAction> plan,
                                                 const std::set<std::string>& read_only_ids,
                                                 const RemoteView& remote, store::Store& store,
                                                 std::uint64_t& blocked);

// "remote_id:remote_updated_at" of every base entry the plan's TrashRemote
// actions take: at or under a trashed path, or held by the service at or
// under the place it holds a trashed item now, or inside a trashed item by
// its parents (followed through `remote` and `set_aside`, placed or not).
// Base path order, each entry once; then the rows of `held_rows` (kept out of
// the base by an exclusion) and the items of `set_aside` (kept out of the
// views by an exclusion) that the service holds so and nothing before listed,
// in path and id order.
std::vector<std::string> next_guarded_deletion(const BaseView& base, const std::vector<PlanAction>& plan,
                                               const RemoteView& remote, const RemoteView& set_aside = {},
                                               const BaseView& held_rows = {});

// Lets the plan go on, or stores the deletion list as pending_deletion_plan and
// answers "suppression massive de {n} éléments sur {total} — synchronisation
// suspendue par sécurité. ...". A confirmed_deletion_plan that holds every
// entry of the list lets it through, and keeps only the entries this list
// holds (spend_confirmed_deletions takes out those sent): a list with
// anything more asks again. The listed rows of `held_rows` and items of
// `set_aside` count in {total} too. Store failures give their text.
[[nodiscard]] std::expected<void, SyncError> check_mass_deletion(store::Store& store,
                                                                 const std::vector<PlanAction>& plan,
                                                                 const BaseView& base, const LocalView& local,
                                                                 const RemoteView& remote,
                                                                 const RemoteView& set_aside = {},
                                                                 const BaseView& held_rows = {});

// After the apply step: the confirmed entries whose rows are gone (their
// trash was sent) leave confirmed_deletion_plan; what waits stays confirmed.
[[nodiscard]] std::expected<void, SyncError> spend_confirmed_deletions(store::Store& store);

// The texts as a compact JSON array ("[\"a\",\"b\"]"), or the JSON writer's own
// error text (for instance on a text that is not valid UTF-8).
[[nodiscard]] std::expected<std::string, std::string> write_text_array(const std::vector<std::string>& texts);

}  // namespace vorlix::sync
