// Ownership checks: proof that the space database and the space folder belong
// to the account and space a pass works for, before anything is touched.
// Errors: display texts: kForeignStoreText, a store, file or service
// failure's text(), "tmp: ..." for the temporary folder; a service failure
// keeps its kind (an expired session is SyncError::Kind::SessionExpired).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vorlix/api/client.h"
#include "vorlix/sync/error.h"

namespace vorlix::sync {

struct SyncEngine;

inline constexpr std::string_view kForeignStoreText =
    "cette base de synchronisation appartient à un autre compte ou espace Vórlix";

// Lower-case hexadecimal SHA-256 of the client's identity (base address, "|",
// account key, "|", space slug or nothing), or the ApiError when the account
// key cannot be had. Same account, server and space: same key.
[[nodiscard]] std::expected<std::string, api::ApiError> compute_owner_key(const api::ApiClient& client);
[[nodiscard]] std::expected<std::string, api::ApiError> compute_owner_key(const SyncEngine& engine);

// The first steps of a pass, in order: compute the owner key, claim the store
// (a store of another owner is refused before the folder is looked at), tie
// the folder to the key through its owner marker, and create ".vorlix/tmp".
// Fails with the first failing step's text ("tmp: {}" for the last one).
[[nodiscard]] std::expected<void, SyncError> establish_ownership(const SyncEngine& engine);

}  // namespace vorlix::sync
