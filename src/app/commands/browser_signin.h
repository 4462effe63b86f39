// The browser sign-in: authorisation code with PKCE, the browser opened on the
// service's sign-in page, and a one-shot HTTP listener on 127.0.0.1 that
// receives the redirect with the code. The verifier, the state and the code
// live only in memory for one sign-in: never logged, never stored.
//
// Blocking calls for worker threads (the wait lasts up to 300 s).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/desktop.h"
#include "vorlix/api/auth.h"
#include "vorlix/api/error.h"
#include "vorlix/files.h"

namespace vorlix::app {

inline constexpr std::chrono::milliseconds kRedirectWait = std::chrono::seconds(300);

// The confirmation page the browser shows once the code has arrived.
inline constexpr std::string_view kSignInReceivedPage =
    "<html lang=\"fr\"><meta charset=\"utf-8\"><title>Vórlix Drive</title><body>Connexion reçue. Vous pouvez "
    "revenir à Vórlix Drive.</body></html>";

struct LoginIdentity {
  std::string subject;  // never empty
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::string account_key;  // issuer (or token endpoint), "|", subject
};

// What the listener grants the connections it holds.
struct RedirectLimits {
  // A browser sends its request as soon as it is connected, its head in one
  // write: a connection gets `request_time` to send its head whole, and no
  // more than `head_time` once its first bytes came; the head may be
  // `head_limit` bytes large.
  std::chrono::milliseconds request_time = std::chrono::seconds(10);
  std::chrono::milliseconds head_time = std::chrono::seconds(2);
  std::size_t head_limit = 16'384;
  // Connections held at once while their request is under way.
  std::size_t connections = 64;
};

// The loopback listener, bound to 127.0.0.1 on a port the system chooses.
// Closed when destroyed (its port then refuses connections).
class RedirectListener {
 public:
  // "listener loopback impossible: {}" or "adresse loopback introuvable" (Auth).
  [[nodiscard]] static std::expected<std::unique_ptr<RedirectListener>, api::ApiError> open();

  std::uint16_t port() const { return port_; }

 private:
  RedirectListener(UniqueFd socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}
  friend std::expected<std::string, api::ApiError> wait_for_redirect(std::unique_ptr<RedirectListener>,
                                                                     std::string, std::chrono::milliseconds,
                                                                     const RedirectLimits&);
  UniqueFd socket_;
  std::uint16_t port_;
};

// Serves the listener until one request decides the sign-in, at most `wait`
// (monotonic): the code of a "/callback" request whose last "state" equals
// `expected_state`, or an Auth error: "autorisation refusée: {}" (its "error"
// parameter), "délai de connexion dépassé", "callback: {}" (the listener
// itself is broken). Other paths get 404; a request that is not a GET, a
// target with control bytes or that is not a URL, a missing or different
// state and a missing code 400, all with empty bodies; the wait goes on.
// Any local process can connect, so none can hold the wait: requests are read
// side by side, each connection has `limits.request_time` to send its request
// and `limits.head_time` to end a head it began, a request already arrived is
// answered before more connections are taken, every read takes all that has
// come (a head sent at once is judged whole, whatever its size: read one
// piece per round, a long head behind the cap read as one its sender
// stopped, and the next newcomer pushed the browser's out
// [WaitForRedirect.ALongHeadSentAtOnceIsAnsweredBehindSilentConnections,
// WaitForRedirect.ALongHeadIsAnsweredWhileConnectionsKeepComingAfterIt in
// tests/app/commands/redirect_test.cpp]), and at
// `limits.connections` the connection whose head began earliest, else the
// oldest silent one, makes room for a newcomer (never the newcomer itself):
// connections that never end their heads delay a browser's by no more than
// the taking of them. When the system has
// no descriptor left the listener pauses instead of failing. Every request is
// answered and its connection closed; the first deciding request wins; the
// listener is closed on return.
[[nodiscard]] std::expected<std::string, api::ApiError> wait_for_redirect(
    std::unique_ptr<RedirectListener> listener, std::string expected_state,
    std::chrono::milliseconds wait = kRedirectWait, const RedirectLimits& limits = {});

// The whole browser flow on a discovered session: PKCE values, listener,
// authorisation URL opened with the desktop's opener ("ouverture du
// navigateur: {}", the listener then closed), the wait, the code exchange and
// begin_session. On success the session holds the account key and the first
// token set, and the refresh token was handed to the SessionPersister.
[[nodiscard]] std::expected<LoginIdentity, api::ApiError> login_with_browser(
    api::AuthSession& session, DesktopFacilities& desktop, std::chrono::milliseconds wait = kRedirectWait);

}  // namespace vorlix::app
