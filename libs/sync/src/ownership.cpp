/*
 * Hashes the client's identity (SHA-256, in hex) into an owner key and binds the store and the
 * mirror to that key. establish_ownership claims the store with the key, writes the owner marker
 * into the mirror and creates the metadata folder's tmp directory, in that order. It stops at the
 * first failure with that failure's text.
 */
#include "vorlix/sync/ownership.h"

#include "vorlix/hash.h"
#include "vorlix/store/config.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/names.h"
#include "vorlix/sync/scan.h"

namespace vorlix::sync {

std::expected<std::string, api::ApiError> compute_owner_key(const api::ApiClient& client) {
  auto identity = client.identity();
  if (!identity) return std::unexpected(identity.error());
  return sha256_hex(*identity);
}

std::expected<std::string, api::ApiError> compute_owner_key(const SyncEngine& engine) {
  return compute_owner_key(engine.client);
}

std::expected<void, SyncError> establish_ownership(const SyncEngine& engine) {
  auto key = compute_owner_key(engine);
  if (!key) return std::unexpected(sync_error_from_api(key.error()));

  auto claimed = store::claim_sync_owner(*engine.store, *key);
  if (!claimed) return std::unexpected(claimed.error().text());
  // The claim ran but answered false, meaning the store belongs to another key, so the pass stops
  // with kForeignStoreText before the mirror is touched.
  if (!*claimed) return std::unexpected(std::string(kForeignStoreText));

  auto mirror = require_mirror(engine);
  if (!mirror) return std::unexpected(mirror.error().text());
  if (auto marked = store::ensure_owner_marker(*mirror, *key); !marked) return std::unexpected(marked.error().text());

  mirror = require_mirror(engine);
  if (!mirror) return std::unexpected(mirror.error().text());
  std::string tmp = join_rel_path(join_rel_path(engine.root, kMetadataDirName), "tmp");
  if (auto made = mirror->create_dir_all(tmp); !made) return std::unexpected("tmp: " + made.error().text());
  return {};
}

}  // namespace vorlix::sync
