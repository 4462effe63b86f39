#include "app/accounts/account_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "vorlix/durable_file.h"
#include "vorlix/errors.h"
#include "vorlix/fault_point.h"
#include "vorlix/hash.h"
#include "vorlix/store/config.h"
#include "vorlix/sync/ownership.h"

namespace vorlix::app {

namespace {

using store::Connection;
using store::StoreResult;

std::string store_file(const AppState& state, std::string_view key, std::string_view suffix = {}) {
  return (state.data_dir / ("sync-" + std::string(key) + ".db" + std::string(suffix))).string();
}

// Missing, or an empty regular file.
bool is_missing_or_empty(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

// A store file that does not exist, or an empty one with no content waiting
// in its "-wal" or "-journal": nothing to lose by migrating onto it.
bool is_store_absent(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_size == 0 && is_missing_or_empty(path + "-wal") &&
         is_missing_or_empty(path + "-journal");
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Copies the legacy store into `path` (in `folder`) through `migration`, a
// copy beside it committed durably: a power cut leaves either no store (the
// next call copies again) or the complete one. The plain unlinks need no
// flush of their own: they are in the same folder, whose flush by the commit
// carries them to disk before the new store is sure to be there, and a cut
// before it leaves a migration that the next call starts again from scratch.
std::expected<void, std::string> migrate(const std::string& legacy, const std::string& migration,
                                         const std::string& path, const std::string& folder) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) (void)::unlink((migration + suffix).c_str());
  if (auto copied = store::vacuum_into(legacy, migration); !copied) return std::unexpected(copied.error().text());
  (void)::unlink((path + "-wal").c_str());
  (void)::unlink((path + "-shm").c_str());
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(os_error_text(errno));
  const std::string copy_name = std::filesystem::path(migration).filename();
  const UniqueFd copy(::openat(dir.get(), copy_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!copy.valid()) return std::unexpected(os_error_text(errno));
  auto committed =
      commit_file(dir.get(), copy.get(), copy_name, std::filesystem::path(path).filename(), Publish::Replace);
  if (!committed) return std::unexpected(committed.error().text());
  return {};
}

// Migrates the space's store of the older single-owner layout when it belongs
// to `owner` and exists; nothing to do is success.
std::expected<void, std::string> migrate_legacy_store(AppState& state, const SyncContext& space,
                                                      const std::string& owner, const std::string& key,
                                                      const std::string& path) {
  auto legacy_owner = store::get_config(*state.app_store, "legacy_context_owner");
  if (!legacy_owner) return std::unexpected(legacy_owner.error().text());
  if (*legacy_owner != owner) return {};
  const auto legacy_key = legacy_space_key(space.slug);
  if (!legacy_key) return {};
  const std::string legacy = store_file(state, *legacy_key);
  if (!exists(legacy)) return {};
  return migrate(legacy, store_file(state, key, ".migration"), path, state.data_dir.string());
}

// What the binding transaction decided.
enum class Binding { Kept, AccountChanged };

// Steps 2 to 6 of the binding on the held connection; the caller runs them as
// one transaction.
StoreResult<Binding> bind_in_transaction(Connection& tx, const std::string& new_owner, const std::string& new_account,
                                         const std::string& token_endpoint) {
  auto prev_owner = store::get_config(tx, "context_owner");
  if (!prev_owner) return std::unexpected(prev_owner.error());
  auto stored_account = store::get_config(tx, "keychain_account");
  if (!stored_account) return std::unexpected(stored_account.error());
  if (*prev_owner == new_owner) return Binding::Kept;

  if (*prev_owner) {
    auto contexts = store::get_config(tx, "sync_contexts");
    if (!contexts) return std::unexpected(contexts.error());
    if (*contexts) {
      if (auto kept = store::set_config(tx, "contexts:" + **prev_owner, **contexts); !kept) {
        return std::unexpected(kept.error());
      }
    }
  } else {
    const auto bar = new_account.rfind('|');
    const std::string sub = bar == std::string::npos ? std::string() : new_account.substr(bar + 1);
    const bool same_account =
        *stored_account && (**stored_account == new_account || **stored_account == token_endpoint + "|" + sub);
    if (same_account) {
      // An installation of the older layout, already used by this account.
      if (auto legacy = store::set_config(tx, "legacy_context_owner", new_owner); !legacy) {
        return std::unexpected(legacy.error());
      }
      if (auto bound = store::set_config(tx, "context_owner", new_owner); !bound) return std::unexpected(bound.error());
      return Binding::Kept;
    }
  }

  auto saved = store::get_config(tx, "contexts:" + new_owner);
  if (!saved) return std::unexpected(saved.error());
  if (auto restored = store::set_config(tx, "sync_contexts", saved->value_or("[]")); !restored) {
    return std::unexpected(restored.error());
  }
  fault_point("bind_account_state.between_writes");
  for (const char* key : {"root_path", "onboarding_done"}) {
    if (auto deleted = store::delete_config(tx, key); !deleted) return std::unexpected(deleted.error());
  }
  if (auto bound = store::set_config(tx, "context_owner", new_owner); !bound) return std::unexpected(bound.error());
  return Binding::AccountChanged;
}

}  // namespace

bool is_slug_safe(std::string_view slug) {
  for (const char c : slug) {
    const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ascii_alnum && c != '-') return false;
  }
  return true;
}

std::string space_key(const std::optional<std::string>& slug) {
  return slug ? "t-" + sha256_hex(*slug) : std::string("personal");
}

std::optional<std::string> legacy_space_key(const std::optional<std::string>& slug) {
  if (!slug) return "personal";
  if (!is_slug_safe(*slug)) return std::nullopt;
  return "t-" + *slug;
}

std::string store_key(std::string_view owner_key, std::string_view space_key) {
  return std::string(owner_key) + "-" + std::string(space_key);
}

std::expected<std::shared_ptr<store::Store>, std::string> open_account_context(AppState& state,
                                                                               const SyncContext& space) {
  auto owner = store::get_config(*state.app_store, "context_owner");
  if (!owner) return std::unexpected(owner.error().text());
  if (!*owner) return std::unexpected(std::string(kAccountNotBoundText));
  const std::string key = store_key(**owner, space_key(space.slug));

  std::lock_guard lock(state.stores.mu);
  if (const auto cached = state.stores.map.find(key); cached != state.stores.map.end()) return cached->second;
  const std::string path = store_file(state, key);
  if (is_store_absent(path)) {
    if (auto migrated = migrate_legacy_store(state, space, **owner, key, path); !migrated) {
      return std::unexpected(migrated.error());
    }
  }
  auto opened = store::open_store(path);
  if (!opened) return std::unexpected(opened.error().text());
  state.stores.map.emplace(key, *opened);
  return *opened;
}

std::expected<void, std::string> bind_account_state(AppState& state, const api::ApiClient& client) {
  // Everything that needs the service comes first, outside any lock.
  auto new_owner = sync::compute_owner_key(client.with_tenant(std::nullopt));
  if (!new_owner) return std::unexpected(new_owner.error().text());
  auto new_account = client.auth()->account_key();
  if (!new_account) return std::unexpected(new_account.error().text());
  const std::string& token_endpoint = client.auth()->config().token_endpoint;

  auto binding = state.app_store->with_connection([&](Connection& conn) {
    return store::transaction(
        conn, [&](Connection& tx) { return bind_in_transaction(tx, *new_owner, *new_account, token_endpoint); });
  });
  if (!binding) return std::unexpected(binding.error().text());
  if (*binding == Binding::AccountChanged) {
    // The previous owner's stores close once no pass holds them any more.
    std::lock_guard lock(state.stores.mu);
    state.stores.map.clear();
  }
  return {};
}

std::optional<std::string> checkpoint_stores(AppState& state) {
  {
    std::lock_guard lock(state.stores.mu);
    for (auto& [key, space_store] : state.stores.map)
      if (auto done = store::checkpoint_wal(*space_store); !done) return done.error().text();
  }
  if (auto done = store::checkpoint_wal(*state.app_store); !done) return done.error().text();
  return std::nullopt;
}

}  // namespace vorlix::app
