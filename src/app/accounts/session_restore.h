// Signing back in without asking anything: the remembered server address and
// account, the refresh token from the secret store, one token renewal, the
// account binding, then the client in AppState.session.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/accounts/keychain.h"
#include "vorlix/api/auth.h"

namespace vorlix::app {

// true: restored; false: nothing to restore (no remembered account, no stored
// secret, or a refresh token the service refused, then forgotten); an error
// text otherwise, leaving everything as it was. Blocks (secret store,
// network); the caller holds AppState.sync_lock. Uses AppState.keychain.
[[nodiscard]] std::expected<bool, std::string> restore_session(AppState& state);

// The server address rules with plain HTTP allowed to loopback hosts; the
// refusal is the ApiError display text.
[[nodiscard]] std::expected<void, std::string> check_server_url(std::string_view address);

// The configuration's api_base_url without trailing '/', unless that leaves
// nothing; then the server address. The base of the signed-in client.
std::string api_base_address(const api::OidcConfig& config, const std::string& address);

// "aucune entrée pour ce compte" or "trousseau indisponible: {}".
std::string secret_store_error_text(const KeychainError& error);

}  // namespace vorlix::app
