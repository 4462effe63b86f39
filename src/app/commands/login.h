// The command that makes a session: `login` (browser sign-in, then the
// account check, the account binding, the settings and the signed-in client).
//
// Blocks (browser, network, secret store) on a command thread, inside a
// CommandFrame (command_frame.h) on every path.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/commands/browser_signin.h"
#include "app/commands/desktop.h"
#include "vorlix/api/error.h"

namespace vorlix::app {

struct LoginResult {
  std::optional<std::string> email;
  std::optional<std::string> name;
};

// {"email":…,"name":…}, compact.
std::string serialize_login_result(const LoginResult& result);

// VORLIX_SERVER_URL when set, valid UTF-8 and not empty (unchanged), else the
// built-in HTTPS origin.
std::string server_address();

// The page's text for a failed exchange with the service; logs the technical
// text first (warning, target vorlix_drive_lib::errors).
std::string login_error_text(const api::ApiError& error);

// Signs in through the browser (`redirect_wait`: how long the listener waits).
// On success the session is stored, bound and in AppState.session, the loop
// woken once and "app://status-changed" emitted. A session replaced for
// another account is revoked and its entries deleted; a failure after the new
// token was stored revokes and deletes it unless its account is the one kept.
// A failure wakes the loop as the frame says.
[[nodiscard]] std::expected<LoginResult, std::string> login(AppHandle& app, AppState& state, DesktopFacilities& desktop,
                                                            std::chrono::milliseconds redirect_wait = kRedirectWait);

}  // namespace vorlix::app
