// The loopback listener of the browser sign-in, driven by real HTTP requests:
// what each request gets, which one decides, the time limit and the closed port.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/commands/browser_signin.h"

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
