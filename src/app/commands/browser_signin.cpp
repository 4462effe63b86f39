#include "app/commands/browser_signin.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "vorlix/api/signin.h"
#include "vorlix/api/url.h"
#include "vorlix/errors.h"

namespace vorlix::app {

using api::ApiError;

struct RedirectListener::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::condition_variable decided;
  std::optional<std::expected<std::string, ApiError>> outcome;
  bool listen_returned = false;

  // Starts serving on the bound socket; a thread that cannot start is the
  // caller's "tâche callback" failure.
  void start() {
    thread = std::thread([this] {
      const bool clean = server.listen_after_bind();
      std::lock_guard lock(mu);
      listen_returned = true;
      if (!clean && !outcome) outcome = std::unexpected(ApiError::auth("callback: écoute interrompue"));
      decided.notify_all();
    });
  }

  // Closes the socket. httplib closes it only once its loop runs, so a server
  // that never served is started first and stopped as soon as it runs.
  void close() {
    if (!thread.joinable()) {
      try {
        start();
      } catch (const std::system_error&) {
        return;  // nothing listens; the bound socket goes with the process
      }
    }
    while (true) {
      if (server.is_running()) {
        server.stop();
        break;
      }
      std::lock_guard lock(mu);
      if (listen_returned) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread.join();
  }

  // Decides the sign-in once; later deciding requests change nothing.
  void decide(std::expected<std::string, ApiError> result) {
    if (outcome) return;
    outcome = std::move(result);
    decided.notify_all();
  }

  httplib::Server::HandlerResponse handle(const std::string& expected_state, const httplib::Request& req,
                                          httplib::Response& res) {
    using Handled = httplib::Server::HandlerResponse;
    std::lock_guard lock(mu);
    if (outcome) {
      res.status = 404;
      return Handled::Handled;
    }
    auto url = api::parse_url("http://127.0.0.1" + req.target);
    if (!url) {
      decide(std::unexpected(ApiError::auth(fmt::format("callback invalide: {}", url.error()))));
      return Handled::Unhandled;
    }
    if (url->path != "/callback") {
      res.status = 404;
      return Handled::Handled;
    }
    std::optional<std::string> code, state, error;
    for (auto& [name, value] : api::form_urldecode_pairs(url->query.value_or(""))) {
      if (name == "code") code = std::move(value);
      else if (name == "state") state = std::move(value);
      else if (name == "error") error = std::move(value);
    }
    // The state is checked first: without it, "error" and "code" may come
    // from anywhere and are ignored.
    if (state != expected_state || (!error && !code)) {
      res.status = 400;
      return Handled::Handled;
    }
    if (error) {
      res.status = 400;
      res.set_content("Connexion annulée.", "text/plain; charset=utf-8");
      decide(std::unexpected(ApiError::auth(fmt::format("autorisation refusée: {}", *error))));
      return Handled::Handled;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(kSignInReceivedPage), "text/html; charset=utf-8");
    decide(std::move(*code));
    return Handled::Handled;
  }
};

RedirectListener::RedirectListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RedirectListener::~RedirectListener() {
  if (impl_) impl_->close();
}

std::uint16_t RedirectListener::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::expected<std::unique_ptr<RedirectListener>, ApiError> RedirectListener::open() {
  auto impl = std::make_unique<Impl>();
  errno = 0;
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port < 0) {
    const int err = errno;
    return std::unexpected(ApiError::auth(fmt::format("listener loopback impossible: {}", os_error_text(err))));
  }
  if (impl->port == 0) return std::unexpected(ApiError::auth("adresse loopback introuvable"));
  return std::unique_ptr<RedirectListener>(new RedirectListener(std::move(impl)));
}

std::expected<std::string, ApiError> wait_for_redirect(std::unique_ptr<RedirectListener> listener,
                                                       std::string expected_state, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  RedirectListener::Impl& impl = *listener->impl_;
  impl.server.set_pre_routing_handler(
      [&impl, expected = std::move(expected_state)](const httplib::Request& req, httplib::Response& res) {
        return impl.handle(expected, req, res);
      });
  try {
    impl.start();
  } catch (const std::system_error& e) {
    return std::unexpected(ApiError::auth(fmt::format("tâche callback: {}", e.what())));
  }
  std::expected<std::string, ApiError> result = std::unexpected(ApiError::auth("délai de connexion dépassé"));
  {
    std::unique_lock lock(impl.mu);
    impl.decided.wait_until(lock, deadline, [&] { return impl.outcome.has_value(); });
    if (!impl.outcome) impl.outcome = result;  // a request arriving now changes nothing
    result = *impl.outcome;
  }
  listener.reset();  // closes the port before answering
  return result;
}

std::expected<LoginIdentity, ApiError> login_with_browser(api::AuthSession& session, DesktopFacilities& desktop,
                                                          std::chrono::milliseconds wait) {
  const std::string verifier = api::random_url_safe_token(64);
  const std::string challenge = api::pkce_challenge(verifier);
  const std::string state = api::random_url_safe_token(32);

  auto listener = RedirectListener::open();
  if (!listener) return std::unexpected(listener.error());
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", (*listener)->port());
  auto url = api::authorization_url(session, redirect_uri, state, challenge);
  if (!url) return std::unexpected(url.error());
  if (auto opened = desktop.open(*url); !opened) {
    return std::unexpected(ApiError::auth(fmt::format("ouverture du navigateur: {}", opened.error())));
  }

  auto code = wait_for_redirect(std::move(*listener), state, wait);
  if (!code) return std::unexpected(code.error());
  auto reply = api::exchange_code(session, *code, redirect_uri, verifier);
  if (!reply) return std::unexpected(reply.error());
  auto identity = api::begin_session(session, *reply);
  if (!identity) return std::unexpected(identity.error());
  return LoginIdentity{identity->subject, identity->email, identity->display_name, identity->account_key};
}

}  // namespace vorlix::app
