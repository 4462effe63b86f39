// `login` against the local drive service with an in-process browser and an
// in-memory secret store: what a failed sign-in leaves behind, and the loop
// it woke. (The sign-in through the real opener and secret store is in
// tests/shell/desktop_signin_test.cpp.)
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/accounts/spaces.h"
#include "app/sync_service/sync_loop.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"
#include "vorlix/log.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;
using drive_service::Fault;

constexpr const char* kRateLimitedText = "Le serveur limite temporairement les requêtes — réessayez dans un instant.";

struct LoginTest : testing::CommandFixture {
  std::optional<std::string> last_state() {
    auto status = last_status();
    return status ? std::optional(status->state) : std::nullopt;
  }
};

TEST_F(LoginTest, AFailedAccountCheckTakesTheNewTokenBack) {
  service.inject(Fault::status_reply("GET", "/api/v1/accounts/me/", 429));
  auto result = sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kRateLimitedText);
  ASSERT_EQ(persisted_tokens().size(), 1u);
  EXPECT_FALSE(keychain->get(account("alice")));
  EXPECT_FALSE(token_alive(persisted_tokens()[0]));
  EXPECT_FALSE(state->session.current());
  EXPECT_FALSE(config("keychain_account"));
  EXPECT_TRUE(app.payloads("app://status-changed").empty());
}

TEST_F(LoginTest, AFailedSignInOfTheKeptAccountLeavesItsEntry) {
  ASSERT_TRUE(sign_in());
  const std::string first = held_refresh_token();
  service.inject(Fault::status_reply("GET", "/api/v1/accounts/me/", 429));
  EXPECT_EQ(sign_in().error(), kRateLimitedText);
  // The entry now holds the second token; both sessions stay usable.
  ASSERT_EQ(persisted_tokens().size(), 2u);
  EXPECT_EQ(keychain->get(account("alice")), persisted_tokens()[1]);
  EXPECT_EQ(held_refresh_token(), first);
  EXPECT_TRUE(token_alive(persisted_tokens()[1]));
  EXPECT_TRUE(token_alive(first));
}

TEST_F(LoginTest, AFailedSignInWakesTheLoopSoThatTheCancelledPassesStatusDoesNotLinger) {
  ASSERT_TRUE(sign_in());
  test::TempDir folder;
  ASSERT_TRUE(store_sync_contexts(*state->app_store, {{std::nullopt, "Personnel", true, folder.path()}}));
  set_config("onboarding_done", "1");
  ASSERT_TRUE(service.create_file({"", ""}, std::nullopt, "a.txt", "a"));
  // The first pass waits on the change feed: the sign-in below cancels it.
  service.inject(Fault::delayed("GET", "/api/v1/drive/sync/", 2s));
  std::jthread loop([this](std::stop_token stop) { sync_loop(app, stop); });
  state->wake.notify_one();
  ASSERT_TRUE(app.wait_until([&](auto&) { return last_state() == "syncing"; }));

  desktop.on_open([](const std::string&) { return std::expected<void, std::string>(); });  // nobody signs in
  EXPECT_EQ(sign_in(1s).error(), "délai de connexion dépassé");
  // Woken at once, the loop runs a new pass instead of waiting for its 30 s timer.
  EXPECT_TRUE(app.wait_until([&](auto&) { return last_state() == "idle"; }, 10s));
  EXPECT_TRUE(std::filesystem::exists(folder / "a.txt"));
  loop.request_stop();
}

}  // namespace
}  // namespace vorlix::app
