// The application state: the one meeting point of the sync loop, the watcher,
// the commands and the shell. Built once by the set-up and shared
// (std::shared_ptr) for the life of the process; every member is thread-safe
// as documented beside it. No member is ever replaced after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/coordination/sync_lock.h"
#include "app/coordination/wake.h"
#include "vorlix/api/client.h"
#include "vorlix/store/store.h"
#include "vorlix/sync/engine.h"

namespace vorlix::app {

// The secret store's interface (accounts/keychain.h), held here for the
// sign-in, the session restore and the sign-out.
class Keychain;

// Progress of the running pass, as published.
struct SyncStatusProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> current{};
  bool operator==(const SyncStatusProgress&) const = default;
};

// The first space of an iteration that the mass-deletion guard suspended.
struct SyncGuard {
  std::optional<std::string> slug{};  // absent for the personal space
  std::string name{};
  std::string message{};  // the pass's text
  bool operator==(const SyncGuard&) const = default;
};

// The synchronisation status shown by the tray and the page.
struct SyncStatus {
  std::string state{};  // "idle", "syncing", "paused", "error", "signed_out"
  std::optional<std::string> detail{};
  std::optional<std::string> last_sync{};  // "last_successful_sync" when published
  std::optional<SyncStatusProgress> progress{};
  std::optional<SyncGuard> guard{};
  bool needs_2fa = false;
  bool operator==(const SyncStatus&) const = default;
};

// The signed-in client (none = signed out). The write side is taken only to
// put a client in or take it out; readers hold the read side just long enough
// to copy the client (copies share the session and the throttle).
struct SessionSlot {
  mutable std::shared_mutex mu;
  std::optional<api::ApiClient> client;

  // A copy of the client under the read side.
  std::optional<api::ApiClient> current() const;
  // Puts `next` in under the write side; answers the client it replaced.
  std::optional<api::ApiClient> replace(std::optional<api::ApiClient> next);
};

// The space stores opened for the bound account, by store key. Holding `mu`
// serialises every lookup, open and migration (see account_context.h).
struct StoreCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<store::Store>> map;
};

struct AppState {
  // The state with the cancel flag false, two wake handles without permit on
  // one hub, the sync lock free, no last status, no session, no cached space
  // store and resume_pending true. Cannot fail. `app_store` is the opened
  // "state.db" of `data_dir`; `keychain` is the desktop secret store (never null).
  AppState(std::shared_ptr<store::Store> app_store, std::filesystem::path data_dir,
           std::shared_ptr<const Keychain> keychain);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Holds "state.db" and the space stores "sync-{}.db".
  const std::filesystem::path data_dir;
  // Raised through sync_lock.cancel_and_lock by whoever needs the running
  // pass to stop; shared with every SyncEngine; cleared only by the loop's
  // sync_lock.lock_for_cycle.
  const std::shared_ptr<std::atomic<bool>> cancel_flag;
  const std::shared_ptr<store::Store> app_store;
  const std::shared_ptr<const Keychain> keychain;
  // Both handles live on one hub, so the loop can wait on them and its timer at once.
  const std::shared_ptr<WakeHub> wake_hub;
  Wake wake;        // commands, sign-in and the session restore at start
  Wake watch_wake;  // the file watcher, for local changes
  // Held by the loop for a whole cycle, and by whoever needs it idle.
  SyncLock sync_lock;
  // Written only by publish_sync_status; broken when a holder throws.
  sync::RwLocked<std::optional<SyncStatus>> last_status;
  SessionSlot session;
  StoreCache stores;
  // True until the session restore at start has finished.
  std::atomic<bool> resume_pending{true};
};

}  // namespace vorlix::app
