// One store per space and account, and the binding of the application store
// to the signed-in account, so that two accounts' local state never mix; and
// the write-back of every open store before the process quits.
//
// Store files: "sync-{owner key}-{space key}.db" in AppState.data_dir; the
// owner key is "context_owner" (compute_owner_key of the client without space
// header), the space key "personal" or "t-" + SHA-256 of the slug. Every
// operation blocks (store files, the service) and runs on worker threads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/accounts/spaces.h"
#include "vorlix/api/client.h"
#include "vorlix/store/store.h"

namespace vorlix::app {

inline constexpr std::string_view kAccountNotBoundText = "compte non initialisé";

// Every character an ASCII letter, an ASCII digit or '-'; "" is safe.
bool is_slug_safe(std::string_view slug);
// "personal", or "t-" + the 64 hex digits of the SHA-256 of the slug.
std::string space_key(const std::optional<std::string>& slug);
// The space key of the older single-owner layout: "personal", or "t-" + the
// slug itself when it is safe; none otherwise.
std::optional<std::string> legacy_space_key(const std::optional<std::string>& slug);
// owner key, "-", space key.
std::string store_key(std::string_view owner_key, std::string_view space_key);

// The shared store of `space` for the bound account, opened (and migrated from
// the older layout) on first use and cached in AppState.stores. Holds
// AppState.stores throughout, so two callers get one Store. A failure caches
// nothing: "compte non initialisé", a StoreError text, or a system error text.
[[nodiscard]] std::expected<std::shared_ptr<store::Store>, std::string> open_account_context(AppState& state,
                                                                                             const SyncContext& space);

// Ties the application store to the account of `client`: on a change of
// account the previous list goes aside under "contexts:{owner}", the new
// account's list comes back (or "[]"), "root_path" and "onboarding_done" go,
// the store cache empties. All reads and writes form one transaction: a
// failure changes nothing. The caller holds AppState.sync_lock.
[[nodiscard]] std::expected<void, std::string> bind_account_state(AppState& state, const api::ApiClient& client);

// Writes back every store's write-ahead log before the process quits or is
// replaced: checkpoint_wal on every cached space store (holding
// AppState.stores), then on the application store. The first failure's
// display text stops it: the stores after it, the application store included,
// are not checkpointed. The caller holds AppState.sync_lock.
std::optional<std::string> checkpoint_stores(AppState& state);

}  // namespace vorlix::app
