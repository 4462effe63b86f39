#include "app/commands/browser_signin.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>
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
using Outcome = std::optional<std::expected<std::string, ApiError>>;

// After the system refused a connection for want of resources (descriptors,
// memory) the listener waits this long before taking connections again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

struct Connection {
  UniqueFd socket;
  Clock::time_point until;
  std::string head{};
  Clock::time_point head_began{};
};

// What a request gets, and the sign-in's outcome when it decides it.
struct Answer {
  int status = 400;
  std::string body{};
  std::string content_type{};
  Outcome outcome{};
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

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The target of a GET request's first line ("GET /callback?… HTTP/1.1"); empty
// for another method, a line without a version or a target with control bytes.
std::string request_target(std::string_view head) {
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  constexpr std::string_view kGet = "GET ";
  if (!line.starts_with(kGet)) return {};
  const auto end = line.find(' ', kGet.size());
  if (end == std::string_view::npos) return {};
  const std::string_view target = line.substr(kGet.size(), end - kGet.size());
  if (std::ranges::any_of(target, is_control)) return {};
  return std::string(target);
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

bool listener_broken(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT;
}

ApiError callback_error(int err) { return ApiError::auth(fmt::format("callback: {}", os_error_text(err))); }

// One wait for the redirect: the listener, the connections it holds and when
// it may take connections again.
class RedirectWait {
 public:
  RedirectWait(int listener, std::string expected_state, const RedirectLimits& limits)
      : listener_(listener), expected_state_(std::move(expected_state)), limits_(limits) {}

  std::expected<std::string, ApiError> run(Clock::time_point deadline) {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return std::unexpected(ApiError::auth("délai de connexion dépassé"));
      std::erase_if(waiting_, [now](const Connection& c) { return !c.socket.valid() || c.until <= now; });
      auto wake = deadline;
      const bool accepting = now >= paused_until_;
      if (!accepting) wake = std::min(wake, paused_until_);
      for (const auto& c : waiting_) wake = std::min(wake, c.until);
      const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      if (!poll_held(accepting ? listener_ : -1, static_cast<int>(timeout)) && errno != EINTR) {
        return std::unexpected(callback_error(errno));
      }
      const bool newcomers = polled_[0].revents != 0;
      if (auto outcome = read_polled()) return std::move(*outcome);
      if (newcomers) {
        if (auto outcome = accept_round()) return std::move(*outcome);
      }
    }
  }

 private:
  // Reads all the connection has sent so far, up to the head limit: a head
  // that came whole is judged whole, however many reads it takes, so only a
  // sender that stopped mid-head leaves one under way. Once the head is whole
  // (or too large), answers it. A head begun must end within
  // limits_.head_time. The connection is closed when answered, at its end or
  // on a read error.
  Outcome read_request(Connection& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.socket.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      if (n <= 0) {
        c.socket.reset();
        return std::nullopt;
      }
      if (c.head.empty()) {
        c.head_began = Clock::now();
        c.until = std::min(c.until, c.head_began + limits_.head_time);
      }
      c.head.append(buf, static_cast<std::size_t>(n));
      const bool whole = c.head.find("\r\n\r\n") != std::string::npos || c.head.find("\n\n") != std::string::npos;
      if (!whole && c.head.size() <= limits_.head_limit) continue;
      const std::string target = whole ? request_target(c.head) : std::string();
      Answer answer = target.empty() ? Answer{} : answer_target(target, expected_state_);
      send_answer(c, answer);
      return std::move(answer.outcome);
    }
  }

  // Takes at most one round of the connections waiting on the listener, and
  // reads each one as it is taken: a request already there is answered before
  // the next connection is taken, one already closed by its peer is dropped.
  // A refusal for want of resources pauses the taking instead of ending the wait.
  Outcome accept_round() {
    for (std::size_t taken = 0; taken < limits_.connections; ++taken) {
      if (waiting_.size() >= limits_.connections) {
        if (auto outcome = read_all()) return outcome;
      }
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (listener_broken(err)) return std::unexpected(callback_error(err));
        // No descriptor or memory left, or the connection's own network error.
        paused_until_ = Clock::now() + kAcceptPause;
        return std::nullopt;
      }
      Connection c{UniqueFd(fd), Clock::now() + limits_.request_time};
      if (auto outcome = read_request(c)) return outcome;
      if (!c.socket.valid()) continue;
      waiting_.push_back(std::move(c));
      if (waiting_.size() > limits_.connections) push_out_one();
    }
    return std::nullopt;
  }

  // Polls `listener` (-1: not at all) and the held connections for up to
  // `timeout_ms`; false when the poll failed (errno tells why).
  bool poll_held(int listener, int timeout_ms) {
    polled_.assign(1, {listener, POLLIN, 0});
    for (const auto& c : waiting_) polled_.push_back({c.socket.get(), POLLIN, 0});
    return ::poll(polled_.data(), polled_.size(), timeout_ms) >= 0;
  }

  // Reads the held connections the last poll found readable: the first ones
  // of `waiting_`, newcomers going after them.
  Outcome read_polled() {
    for (std::size_t i = 1; i < polled_.size(); ++i) {
      if (polled_[i].revents == 0) continue;
      if (auto outcome = read_request(waiting_[i - 1])) return outcome;
    }
    return std::nullopt;
  }

  // Reads every held connection that has something, answering the requests
  // that have arrived and dropping those closed by their peer: one poll for
  // all of them, since this runs before each newcomer taken at the cap.
  Outcome read_all() {
    if (poll_held(-1, 0)) {
      if (auto outcome = read_polled()) return outcome;
    }
    std::erase_if(waiting_, [](const Connection& c) { return !c.socket.valid(); });
    return std::nullopt;
  }

  // Makes room for the newcomer just taken (the last held): pushes out the
  // connection whose head began earliest, else the oldest silent one, never
  // the newcomer. A browser writes its head at once and every read takes all
  // that came, so a head still under way after a later read is one its
  // sender stopped sending, while the newcomer's may still be coming; a
  // silent connection may be the browser's, taken between its connect and
  // its write.
  void push_out_one() {
    const auto newcomer = std::prev(waiting_.end());
    auto pushed = newcomer;
    for (auto it = waiting_.begin(); it != newcomer; ++it) {
      if (!it->head.empty() && (pushed == newcomer || it->head_began < pushed->head_began)) pushed = it;
    }
    waiting_.erase(pushed == newcomer ? waiting_.begin() : pushed);
  }

  int listener_;
  std::string expected_state_;
  RedirectLimits limits_;
  std::deque<Connection> waiting_;
  std::vector<pollfd> polled_;  // the listener, then `waiting_` as last polled
  Clock::time_point paused_until_{};
};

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
                                                       std::string expected_state, std::chrono::milliseconds wait,
                                                       const RedirectLimits& limits) {
  const auto deadline = Clock::now() + wait;
  return RedirectWait(listener->socket_.get(), std::move(expected_state), limits).run(deadline);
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
