// `logout` against the local drive service with an in-memory secret store:
// the notice for each case, what is removed, what is revoked, and the status
// it leaves. (Without any secret store: tests/shell/logout_no_keyring_test.cpp.)
#include <chrono>

#include <gtest/gtest.h>

#include "app/commands/logout.h"
#include "app/accounts/spaces.h"
#include "support/command_fixture.h"
#include "support/sync_thread.h"
#include "support/temp_dir.h"
#include "vorlix/api/signin.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;
using drive_service::Fault;

// Each revocation is a POST to this path on the local service, and revocations() counts those
// POSTs.
constexpr const char* kLogoutPath = "/oidc/protocol/openid-connect/logout";
// Logout must remove every one of these config keys; the tests check that other keys such as
// server_url and sync_contexts stay.
const std::vector<std::string> kAccountKeys = {"keychain_account", "user_email", "user_name", "onboarding_done"};

struct LogoutTest : testing::CommandFixture {
  // Besides signing in, this stores a second-factor trust secret under alice's account key plus
  // "#2fa-trust", so the tests can check that logout deletes both secrets.
  void signed_in() {
    ASSERT_TRUE(sign_in());
    set_config("onboarding_done", "1");
    keychain->put(account("alice") + "#2fa-trust", "trust");
  }
  // A session of alice with another logout endpoint (none: no revocation possible).
  void signed_in_with_logout_endpoint(std::optional<std::string> endpoint) {
    auto http = api::build_http_client();
    auto discovered = api::discover_oidc_config(http, service.base_url());
    ASSERT_TRUE(discovered);
    api::OidcConfig config = (*discovered)->config();
    // With std::nullopt the session has no endpoint to revoke at, so logout sends no POST and
    // gives the unconfirmed notice.
    config.logout_endpoint = std::move(endpoint);
    auto session = std::make_shared<api::AuthSession>(config, http);
    auto tokens = service.issue_tokens("alice").value();
    // Tokens come fresh from the service for alice, so the replaced session holds live tokens, as
    // a real sign-in would.
    ASSERT_TRUE(api::begin_session(*session, {tokens.access_token, 3600, tokens.refresh_token}));
    state->session.replace(api::ApiClient(http, service.base_url(), session));
  }
  // Stops at the first key still present, so one leftover key is enough to make it false.
  bool account_keys_gone() {
    for (const auto& key : kAccountKeys)
      if (config(key)) return false;
    return true;
  }
  std::size_t revocations() { return service.request_count("POST", kLogoutPath); }
  // Answers the notice logout returns, or std::nullopt when there is nothing to tell the user.
  std::optional<std::string> logout_now() { return logout(app, *state); }
};

TEST_F(LogoutTest, ConfirmedRevocationAnswersNullAndLeavesNothingBehind) {
  signed_in();
  // The refresh token is read before logout because logout clears the session; token_alive later
  // asks the service whether it still accepts it.
  const std::string token = held_refresh_token();
  set_config("sync_contexts", "[]");
  EXPECT_EQ(logout_now(), std::nullopt);
  EXPECT_FALSE(state->session.current());
  EXPECT_FALSE(keychain->get(account("alice")));
  EXPECT_FALSE(keychain->get(account("alice") + "#2fa-trust"));
  EXPECT_TRUE(account_keys_gone());
  EXPECT_EQ(config("server_url"), service.base_url());  // the rest stays
  EXPECT_EQ(config("sync_contexts"), "[]");
  EXPECT_EQ(revocations(), 1u);
  EXPECT_FALSE(token_alive(token));
  // Logout raises the cancel flag, so a pass that is under way stops at its next checkpoint.
  EXPECT_TRUE(state->cancel_flag->load());
  // Logout publishes no status-changed event of its own; the single payload comes from sign_in.
  EXPECT_TRUE(app.payloads("app://status-changed").size() == 1u);  // the sign-in's only
}

TEST_F(LogoutTest, UnconfirmedRevocationGivesTheFirstNoticeAfterAFullCleanUp) {
  signed_in();
  // A 400 reply leaves the revocation unconfirmed, yet the secrets and account keys are still
  // removed.
  service.inject(Fault::status_reply("POST", kLogoutPath, 400));
  EXPECT_EQ(logout_now(), kRevocationUnconfirmedNotice);
  EXPECT_FALSE(keychain->get(account("alice")));
  EXPECT_TRUE(account_keys_gone());

  // The two sessions below must add no POST on the service's logout path: one has no endpoint, and
  // the other points at port 1, where nothing listens.
  const std::size_t before = revocations();
  signed_in_with_logout_endpoint(std::nullopt);
  EXPECT_EQ(logout_now(), kRevocationUnconfirmedNotice);
  signed_in_with_logout_endpoint("http://127.0.0.1:1/logout");  // nobody listens
  EXPECT_EQ(logout_now(), kRevocationUnconfirmedNotice);
  EXPECT_FALSE(keychain->get(account("alice")));
  EXPECT_EQ(revocations(), before);
}

TEST_F(LogoutTest, ASessionWithoutTokensNeedsNoRevocation) {
  signed_in();
  (void)state->session.current()->auth()->take_tokens();
  EXPECT_EQ(logout_now(), std::nullopt);
  EXPECT_EQ(revocations(), 0u);
  EXPECT_FALSE(keychain->get(account("alice")));
}

TEST_F(LogoutTest, WithoutASessionTheStoredAccountIsCleanedOffline) {
  // With no session, only the stored keychain_account is cleaned: "issuer|x" and its trust key are
  // deleted, while "issuer|y" is kept.
  set_config("keychain_account", "issuer|x");
  keychain->put("issuer|x", "t");
  keychain->put("issuer|x#2fa-trust", "t");
  keychain->put("issuer|y", "other account");
  EXPECT_EQ(logout_now(), kOfflineSignOutNotice);
  EXPECT_FALSE(keychain->get("issuer|x"));
  EXPECT_FALSE(keychain->get("issuer|x#2fa-trust"));
  EXPECT_EQ(keychain->get("issuer|y"), "other account");
  EXPECT_TRUE(account_keys_gone());
}

TEST_F(LogoutTest, NothingSignedInTouchesNoSecretStore) {
  set_config("user_email", "a@b");
  // While this is set every keychain call fails, so the std::nullopt answer shows that no call was
  // made.
  keychain->unavailable = "any call would fail";
  EXPECT_EQ(logout_now(), std::nullopt);
  EXPECT_TRUE(account_keys_gone());
}

TEST_F(LogoutTest, TheSessionsAccountAndTheStoredOneAreBothCleaned) {
  signed_in();
  set_config("keychain_account", "issuer|old");
  keychain->put("issuer|old", "t");
  EXPECT_EQ(logout_now(), std::nullopt);
  EXPECT_FALSE(keychain->get("issuer|old"));
  EXPECT_FALSE(keychain->get(account("alice")));
}

TEST_F(LogoutTest, AFailedDeletionStopsNoOtherAndAccountsGoInByteOrder) {
  signed_in();
  set_config("keychain_account", "issuer|old");  // stored first, yet after alice's key in byte order
  keychain->put("issuer|old", "t");
  keychain->put("issuer|old#2fa-trust", "t");
  // Deleting alice's key is refused; the recorded deletions show the others still follow, sorted
  // by bytes rather than in the order they were stored.
  keychain->refused = {account("alice")};
  EXPECT_EQ(logout_now(), kCleanupFailedNotice);
  EXPECT_EQ(keychain->deletions(), (std::vector<std::string>{account("alice"), account("alice") + "#2fa-trust",
                                                             "issuer|old", "issuer|old#2fa-trust"}));
  EXPECT_FALSE(keychain->get(account("alice") + "#2fa-trust"));
  EXPECT_FALSE(keychain->get("issuer|old"));
  EXPECT_FALSE(keychain->get("issuer|old#2fa-trust"));
  EXPECT_TRUE(account_keys_gone());
}

TEST_F(LogoutTest, AFailingSecretStoreGivesTheThirdNoticeAndEveryOtherDeletionIsMade) {
  signed_in();
  service.inject(Fault::status_reply("POST", kLogoutPath, 500));
  // Revocation and the secret store both fail here, and the cleanup notice is the one returned.
  keychain->unavailable = "bus fermé";
  EXPECT_EQ(logout_now(), kCleanupFailedNotice);
  EXPECT_TRUE(account_keys_gone());
}

TEST_F(LogoutTest, SigningOutIdlePublishesSignedOut) {
  signed_in();
  EXPECT_EQ(logout_now(), std::nullopt);
  ASSERT_TRUE(last_status());
  EXPECT_EQ(*last_status(), (SyncStatus{.state = "signed_out"}));
  // The first 22 bytes are exactly {"state":"signed_out",, so the published JSON must begin with
  // the state field.
  EXPECT_EQ(app.payloads("sync-status").back().substr(0, 22), R"({"state":"signed_out",)");
}

TEST_F(LogoutTest, SigningOutMidPassReplacesItsProgressWithSignedOut) {
  signed_in();
  test::TempDir folder;
  ASSERT_TRUE(store_sync_contexts(*state->app_store, {{std::nullopt, "Personnel", true, folder.path()}}));
  ASSERT_TRUE(service.create_file({"", ""}, std::nullopt, "a.txt", "a"));
  // The one-second delay keeps the pass in "syncing" long enough for logout to land mid-pass.
  service.inject(Fault::delayed("GET", "/api/v1/drive/sync/", 1s));
  testing::SyncThread loop(app);
  state->wake.notify_one();
  ASSERT_TRUE(app.wait_until([&](auto&) { return last_status() && last_status()->state == "syncing"; }));
  EXPECT_EQ(logout_now(), std::nullopt);
  EXPECT_EQ(last_status()->state, "signed_out");
  // The cancelled pass publishes nothing after it, up to the loop's next wait.
  ASSERT_TRUE(loop.wait_idle([] { return true; }));
  EXPECT_EQ(last_status()->state, "signed_out");
}

}  // namespace
}  // namespace vorlix::app
