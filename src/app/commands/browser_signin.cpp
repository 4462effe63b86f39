#include "app/commands/browser_signin.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorlix/api/signin.h"
#include "vorlix/api/url.h"
#include "vorlix/errors.h"

namespace vorlix::app {

using api::ApiError;

namespace {

using Clock = std::chrono::steady_clock;

// A browser sends its request as soon as it is connected: a connection gets
// this long to send it whole, and its head may be this large.
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr std::size_t kHeadLimit = 16'384;
// Connections waiting for their request at once; a newcomer drops the oldest,
// so connections left idle cannot keep the browser's out.
constexpr std::size_t kWaitingConnections = 64;

struct Connection {
  UniqueFd socket;
  Clock::time_point until;
  std::string head{};
};

// What a request gets, and the sign-in's outcome when it decides it.
struct Answer {
  int status = 400;
  std::string body{};
  std::string content_type{};
  std::optional<std::expected<std::string, ApiError>> outcome{};
};

// Answers one request target. The state is checked first: without it,
// "error" and "code" may come from anywhere and are ignored; a target that is
// not a URL decides nothing either, since any local process can send one.
Answer answer_target(const std::string& target, const std::string& expected_state) {
  auto url = api::parse_url("http://127.0.0.1" + target);
  if (!url) return {};
  if (url->path != "/callback") return {.status = 404};
  std::optional<std::string> code, state, error;
  for (auto& [name, value] : api::form_urldecode_pairs(url->query.value_or(""))) {
    if (name == "code") code = std::move(value);
    else if (name == "state") state = std::move(value);
    else if (name == "error") error = std::move(value);
  }
  if (state != expected_state || (!error && !code)) return {};
  if (error) {
    return {.status = 400,
            .body = "Connexion annulée.",
            .content_type = "text/plain; charset=utf-8",
            .outcome = std::unexpected(ApiError::auth(fmt::format("autorisation refusée: {}", *error)))};
  }
  return {.status = 200,
          .body = std::string(kSignInReceivedPage),
          .content_type = "text/html; charset=utf-8",
          .outcome = std::move(*code)};
}

// The target of a request head's first line ("GET /callback?… HTTP/1.1"),
// empty when the line has no target.
std::string request_target(std::string_view head) {
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return {};
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return std::string(line.substr(first + 1, second - first - 1));
}

// Sends the answer and closes the connection; a failure to send is ignored.
void send_answer(Connection& c, const Answer& a) {
  const char* reason = a.status == 200 ? "OK" : a.status == 404 ? "Not Found" : "Bad Request";
  std::string reply = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", a.status, reason,
                                  a.body.size());
  if (!a.content_type.empty()) reply += fmt::format("Content-Type: {}\r\n", a.content_type);
  if (a.status == 200) reply += "Cache-Control: no-store\r\n";
  reply += "\r\n" + a.body;
  (void)::send(c.socket.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(c.socket.get(), SHUT_WR);
  c.socket.reset();
}

// Reads what the connection has sent; once its head is whole, answers it.
// The connection is closed when answered, at its end or on a read error.
std::optional<std::expected<std::string, ApiError>> serve(Connection& c, const std::string& expected_state) {
  char buf[4096];
  const ssize_t n = ::recv(c.socket.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::nullopt;
  if (n <= 0) {
    c.socket.reset();
    return std::nullopt;
  }
  c.head.append(buf, static_cast<std::size_t>(n));
  const bool whole = c.head.find("\r\n\r\n") != std::string::npos || c.head.find("\n\n") != std::string::npos;
  if (!whole && c.head.size() <= kHeadLimit) return std::nullopt;
  const std::string target = whole ? request_target(c.head) : std::string();
  Answer answer = target.empty() ? Answer{} : answer_target(target, expected_state);
  send_answer(c, answer);
  return std::move(answer.outcome);
}

// Takes every connection waiting on the listener. False with errno when the
// system refuses to (the wait cannot go on).
bool accept_all(int listener, std::deque<Connection>& waiting) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
    if (waiting.size() == kWaitingConnections) waiting.pop_front();
    waiting.push_back({UniqueFd(fd), Clock::now() + kRequestTime});
  }
}

}  // namespace

std::expected<std::unique_ptr<RedirectListener>, ApiError> RedirectListener::open() {
  auto failed = [](int err) {
    return std::unexpected(ApiError::auth(fmt::format("listener loopback impossible: {}", os_error_text(err))));
  };
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return failed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  if (::listen(socket.get(), SOMAXCONN) != 0) return failed(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_port == 0) {
    return std::unexpected(ApiError::auth("adresse loopback introuvable"));
  }
  return std::unique_ptr<RedirectListener>(new RedirectListener(std::move(socket), ntohs(addr.sin_port)));
}

std::expected<std::string, ApiError> wait_for_redirect(std::unique_ptr<RedirectListener> listener,
                                                       std::string expected_state, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::deque<Connection> waiting;
  std::vector<pollfd> polled;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(ApiError::auth("délai de connexion dépassé"));
    std::erase_if(waiting, [now](const Connection& c) { return !c.socket.valid() || c.until <= now; });
    auto wake = deadline;
    polled.assign(1, {listener->socket_.get(), POLLIN, 0});
    for (const auto& c : waiting) {
      polled.push_back({c.socket.get(), POLLIN, 0});
      wake = std::min(wake, c.until);
    }
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    if (::poll(polled.data(), polled.size(), static_cast<int>(timeout)) < 0 && errno != EINTR) {
      return std::unexpected(ApiError::auth(fmt::format("callback: {}", os_error_text(errno))));
    }
    // The connections polled are the first ones of `waiting`: newcomers go after them.
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      if (auto outcome = serve(waiting[i - 1], expected_state)) return std::move(*outcome);
    }
    if (polled[0].revents != 0 && !accept_all(listener->socket_.get(), waiting)) {
      return std::unexpected(ApiError::auth(fmt::format("callback: {}", os_error_text(errno))));
    }
  }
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
