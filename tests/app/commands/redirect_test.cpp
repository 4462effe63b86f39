// The loopback listener of the browser sign-in, driven by real HTTP requests:
// what each request gets, which one decides, the time limit and the closed port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/commands/browser_signin.h"
#include "vorlix/files.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kState = "expected-state_0123456789abcdefX";

struct Request {
  std::string target;
  int status;
  std::string body;
};

struct Listening {
  std::uint16_t port = 0;
  std::future<std::expected<std::string, api::ApiError>> outcome;

  explicit Listening(std::chrono::milliseconds wait = 20s) {
    auto listener = RedirectListener::open();
    EXPECT_TRUE(listener.has_value());
    port = (*listener)->port();
    outcome = std::async(std::launch::async, [l = std::move(*listener), wait]() mutable {
      return wait_for_redirect(std::move(l), kState, wait);
    });
  }
  httplib::Result get(const std::string& target) const {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2s);
    client.set_url_encode(false);  // the target goes as written
    return client.Get(target.c_str());
  }
  bool finished() { return outcome.wait_for(50ms) == std::future_status::ready; }
};

std::string with_state(const std::string& query) { return "/callback?" + query + "&state=" + kState; }

// A connection to the listener on which `bytes` have been sent (none: it stays idle).
UniqueFd connect_and_send(std::uint16_t port, const std::string& bytes = "") {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!bytes.empty()) (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// Sends `bytes` as one request and reads the answer up to the connection's end.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  UniqueFd fd = connect_and_send(port, bytes);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

TEST(WaitForRedirect, RequestsThatDoNotDecideAreAnsweredAndTheWaitGoesOn) {
  const std::vector<Request> requests = {
      {"/favicon.ico", 404, ""},
      {"/callback", 400, ""},
      {"/callback?code=c&state=other", 400, ""},
      {"/callback?code=c&error=e", 400, ""},                                  // no state: error ignored too
      {std::string("/callback?state=") + kState + "x&code=c", 400, ""},        // a longer state
      {std::string("/callback?state=") + kState, 400, ""},                     // state only
      {std::string("/callback?state=") + kState + "&state=wrong&code=c", 400, ""},  // the last one counts
      {"/other?state=x", 404, ""},
  };
  Listening listening;
  for (const auto& r : requests) {
    auto answer = listening.get(r.target);
    ASSERT_TRUE(answer) << r.target;
    EXPECT_EQ(answer->status, r.status) << r.target;
    EXPECT_EQ(answer->body, r.body) << r.target;
    EXPECT_FALSE(listening.finished()) << r.target;
  }
  ASSERT_TRUE(listening.get(with_state("code=good")));
  EXPECT_EQ(listening.outcome.get().value(), "good");
}

// Any local process can reach the port: a request that is not even a URL
// target gets 400 like a wrong state, and the sign-in goes on.
TEST(WaitForRedirect, MalformedRequestsAreRefusedAndTheWaitGoesOn) {
  const struct {
    std::string request;
    bool answered;  // else the connection may be reset before the answer is read
  } malformed[] = {
      {"GET :x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"GET :99999/callback HTTP/1.1\r\n\r\n", true},
      {"GET /callback\r\n\r\n", true},  // no version: no target either
      {"\r\n\r\n", true},
      {"GET /" + std::string(20'000, 'a'), false},  // a head that never ends
  };
  Listening listening;
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.request.substr(0, 40));
    const std::string answer = raw_exchange(listening.port, m.request);
    if (m.answered) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    }
    EXPECT_FALSE(listening.finished());
  }
  ASSERT_TRUE(listening.get(with_state("code=good")));
  EXPECT_EQ(listening.outcome.get().value(), "good");
}

// Connections that never finish their request are read side by side with the
// browser's, which is answered at once instead of after their time runs out.
TEST(WaitForRedirect, IdleConnectionsDoNotHoldTheBrowsersRequest) {
  Listening listening;
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connect_and_send(listening.port, i % 2 ? "GET /callback?sta" : ""));
  const auto start = std::chrono::steady_clock::now();
  auto answer = listening.get(with_state("code=good"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(listening.outcome.get().value(), "good");
  // Well under the 10 s a connection has to send its request, even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WaitForRedirect, TheCodeIsAnsweredWithTheConfirmationPageAndTheLastValueWins) {
  Listening listening;
  auto answer = listening.get(with_state("code=c&code=d%2B+e"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, kSignInReceivedPage);
  EXPECT_EQ(answer->body.size(), 141u);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(listening.outcome.get().value(), "d+ e");
  // The wait is over and the port closed: a later request changes nothing.
  EXPECT_FALSE(listening.get(with_state("code=late")));
}

TEST(WaitForRedirect, AnErrorWithTheRightStateCancelsEvenWithACode) {
  Listening listening;
  auto answer = listening.get(with_state("error=access_denied&code=c"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "Connexion annulée.");
  auto outcome = listening.outcome.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), api::ApiError::Kind::Auth);
  EXPECT_EQ(outcome.error().detail(), "autorisation refusée: access_denied");
}

TEST(WaitForRedirect, NoDecisionWithinTheLimitFailsAndClosesThePort) {
  const auto start = std::chrono::steady_clock::now();
  Listening listening(1s);
  // Stray requests do not extend the limit.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(listening.get("/favicon.ico"));
  auto outcome = listening.outcome.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().detail(), "délai de connexion dépassé");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(listening.get(with_state("code=late")));
}

TEST(WaitForRedirect, AListenerThatNeverWaitsStillClosesItsPort) {
  std::uint16_t port = 0;
  {
    auto listener = RedirectListener::open();
    ASSERT_TRUE(listener);
    port = (*listener)->port();
    EXPECT_NE(port, 0);
  }
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1s);
  EXPECT_FALSE(client.Get("/callback"));
}

}  // namespace
}  // namespace vorlix::app
