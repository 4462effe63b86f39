// The sign-in and sign-out with the real parts: the GIO opener launching the
// session's http handler (curl following the address, see desktop-session
// --browser), gnome-keyring behind the Secret Service, the local drive
// service, and the sync thread for the stories. Each case runs in a private
// desktop session of its own.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/commands/login.h"
#include "app/commands/logout.h"
#include "app/accounts/spaces.h"
#include "app/sync_service/sync_loop.h"
#include "shell/keychain.h"
#include "shell/opener.h"
#include "support/drive_probe.h"
#include "support/recording_app_handle.h"
#include "support/scripted_desktop.h"
#include "support/registered_app.h"
#include "support/temp_dir.h"
#include "vorlix/api/auth.h"
#include "vorlix/api/url.h"
#include "vorlix/drive_service/service.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;
using drive_service::Fault;
using testing::ScriptedDesktop;
using test::TempDir;

// This text is compared exactly against the error that sign-in returns when the server cannot be
// reached.
constexpr const char* kNetworkText = "Impossible de joindre le serveur. Vérifiez votre connexion Internet, puis réessayez.";

// Two users of the local service. Tests that never call browser_user end up signed in as alice.
drive_service::Options service_options(bool auto_approve) {
  drive_service::Options options;
  options.auto_approve = auto_approve;
  options.users = {{"alice", "alice@example.org", "Alice A.", "alice"}, {"bob", "bob@example.org", "Bob B.", "bob"}};
  return options;
}

class ShellLogin : public ::testing::Test {
 protected:
  // The keychain persister is installed before any sign-in, and the store opens inside the fresh
  // data_ folder. VORLIX_SERVER_URL points sign-in at the local service. Each opened address is
  // recorded before it goes to the system opener, so tests can read the query the browser
  // received.
  explicit ShellLogin(bool auto_approve = true) : service_(service_options(auto_approve)) {
    api::set_session_persister(shell::persist_session_in_keychain);
    auto app_store = store::open_store((data_ / "state.db").string());
    EXPECT_TRUE(app_store);
    state_ = std::make_unique<AppState>(*app_store, data_.path(), std::make_shared<shell::SecretServiceKeychain>());
    app_.set_state(state_.get());
    EXPECT_TRUE(service_.start());
    ::setenv("VORLIX_SERVER_URL", service_.base_url().c_str(), 1);
    desktop_.on_open([this](const std::string& url) {
      opened_url_ = url;
      return shell::open_with_system_opener(url);
    });
  }
  // Clears the held session first, then stops the local service.
  ~ShellLogin() override {
    state_->session.replace(std::nullopt);
    service_.stop();
  }

  // Each sign-in waits up to 60 seconds for the browser round trip.
  std::expected<LoginResult, std::string> sign_in() { return login(app_, *state_, desktop_, 60s); }
  // The handler signs in as `user` from now on (the service shows its form).
  void browser_user(const std::string& user) {
    // The file is written under XDG_CONFIG_HOME, which must be set in the environment.
    std::ofstream(std::string(::getenv("XDG_CONFIG_HOME")) + "/vorlix-test-browser-user") << user;
  }
  // Builds the keychain account name: the base URL, then "/oidc|", then the user, for example base
  // + "/oidc|alice".
  std::string account(const std::string& user) const { return service_.base_url() + "/oidc|" + user; }
  // A store read error throws through value(), while an absent key gives nullopt.
  std::optional<std::string> config(const char* key) { return store::get_config(*state_->app_store, key).value(); }
  std::string held_refresh_token() {
    auto client = state_->session.current();
    // Returns an empty string when there is no client or no tokens, so tests can assert that a
    // token is non-empty.
    return client && client->auth()->tokens() ? client->auth()->tokens()->refresh_token : "";
  }
  static bool entry_missing(const std::string& account) {
    auto read = shell::read_keychain_entry(account);
    // True only for a NoEntry failure. A successful read or any other keychain error counts as
    // present.
    return !read && read.error().kind() == KeychainError::Kind::NoEntry;
  }
  // The value of `name` in the query of the address the browser was given.
  std::string opened_parameter(const std::string& name) {
    // Throws if the recorded address does not parse, and returns an empty string when the name is
    // absent.
    auto url = api::parse_url(opened_url_).value();
    for (auto& [key, value] : api::form_urldecode_pairs(url.query.value_or("")))
      if (key == name) return value;
    return {};
  }
  // One enabled personal space in a fresh folder, the first run done.
  void personal_space() {
    // Stores one enabled context and sets onboarding_done, which is the state a finished first run
    // leaves.
    ASSERT_TRUE(store_sync_contexts(*state_->app_store, {{std::nullopt, "Personnel", true, folder_.path()}}));
    ASSERT_TRUE(store::set_config(*state_->app_store, "onboarding_done", "1"));
  }

  // state_ is declared after data_ and folder_, so it is destroyed before them.
  TempDir data_;
  TempDir folder_;
  std::unique_ptr<AppState> state_;
  testing::RecordingAppHandle app_;
  ScriptedDesktop desktop_;
  drive_service::Service service_;
  std::string opened_url_;
};

// Same fixture with auto_approve off: the service shows its form, and browser_user chooses the
// account.
class ShellLoginWithForm : public ShellLogin {
 protected:
  ShellLoginWithForm() : ShellLogin(false) {}
};

TEST_F(ShellLogin, SignInStoresTheSessionAndTellsThePage) {
  LogCapture capture;
  auto result = sign_in();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(serialize_login_result(*result), R"({"email":"alice@example.org","name":"Alice A."})");

  const std::string token = held_refresh_token();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(shell::read_keychain_entry(account("alice")).value(), token);
  EXPECT_EQ(config("server_url"), service_.base_url());
  EXPECT_EQ(config("keychain_account"), account("alice"));
  EXPECT_EQ(config("user_email"), "alice@example.org");
  EXPECT_EQ(config("user_name"), "Alice A.");
  EXPECT_TRUE(state_->session.current()->auth()->is_signed_in());
  // The page receives exactly one status-changed event, and it carries null.
  EXPECT_EQ(app_.payloads("app://status-changed"), std::vector<std::string>{"null"});
  EXPECT_TRUE(state_->cancel_flag->load());

  // No secret of the sign-in reaches a log line.
  const std::string logs = capture.joined();
  // The state and code_challenge from the opened address, the refresh token and the access token
  // are each searched for in the captured logs. Each must be non-empty, or the search would pass
  // trivially.
  for (const std::string& secret : {opened_parameter("state"), opened_parameter("code_challenge"), token,
                                    state_->session.current()->auth()->tokens()->access_token}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(logs.find(secret), std::string::npos);
  }
}

TEST_F(ShellLogin, AnEmptyServerAddressMeansTheBuiltInOne) {
  ::setenv("VORLIX_SERVER_URL", "", 1);
  LogCapture capture;
  EXPECT_EQ(sign_in().error(), kNetworkText);  // no network here
  EXPECT_NE(capture.joined().find("api.vorlix.app"), std::string::npos) << capture.joined();
  EXPECT_TRUE(desktop_.opened().empty());
}

TEST_F(ShellLogin, APlainHttpAddressIsRefusedBeforeAnyRequest) {
  ::setenv("VORLIX_SERVER_URL", "http://example.org", 1);
  auto result = sign_in();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("erreur d'authentification: ")) << result.error();
  EXPECT_TRUE(desktop_.opened().empty());
  EXPECT_FALSE(config("server_url"));
}

TEST_F(ShellLogin, WithoutAnHttpHandlerTheBrowserCannotOpenAndNothingIsStored) {
  // Private folders without any handler, set before GLib first reads them.
  TempDir nothing;
  for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"}) ::setenv(variable, nothing.path().c_str(), 1);
  auto result = sign_in();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("ouverture du navigateur: ")) << result.error();
  // The prefix must be followed by the opener's own error text.
  EXPECT_GT(result.error().size(), std::string("ouverture du navigateur: ").size());
  // A failed opening writes nothing to the keychain, the config or the session.
  EXPECT_TRUE(entry_missing(account("alice")));
  EXPECT_FALSE(config("keychain_account"));
  EXPECT_FALSE(state_->session.current());
}

TEST_F(ShellLogin, ARefusedCodeExchangeAnswersTheServicesText) {
  // Makes the token endpoint answer 400 with this body. The sign-in error quotes the status and
  // body verbatim.
  service_.inject(Fault::status_reply("POST", "/oidc/protocol/openid-connect/token", 400, R"({"error":"invalid_grant"})"));
  EXPECT_EQ(sign_in().error(), R"(échange de code refusé (400): {"error":"invalid_grant"})");
  EXPECT_TRUE(entry_missing(account("alice")));
}

TEST_F(ShellLoginWithForm, SwitchingAccountsLeavesNoCredentialOfThePreviousOne) {
  browser_user("alice");
  ASSERT_TRUE(sign_in());
  const std::string alice_token = held_refresh_token();
  // An extra entry under alice's account with a "#2fa-trust" suffix, to check that switching
  // accounts removes suffixed entries as well.
  ASSERT_TRUE(shell::persist_session_in_keychain(account("alice") + "#2fa-trust", "trust"));

  browser_user("bob");
  auto bob = sign_in();
  ASSERT_TRUE(bob) << bob.error();
  EXPECT_EQ(bob->email, "bob@example.org");
  EXPECT_TRUE(entry_missing(account("alice")));
  EXPECT_TRUE(entry_missing(account("alice") + "#2fa-trust"));
  // A refresh with alice's token now gets 400, so her session was revoked at the service.
  EXPECT_EQ(testing::refresh_answer(service_, alice_token).status, 400);
  EXPECT_EQ(shell::read_keychain_entry(account("bob")).value(), held_refresh_token());
  EXPECT_EQ(config("keychain_account"), account("bob"));
}

TEST_F(ShellLogin, SigningInAgainKeepsBothSessionsOfTheSameAccount) {
  ASSERT_TRUE(sign_in());
  const std::string first = held_refresh_token();
  ASSERT_TRUE(sign_in());
  const std::string second = held_refresh_token();
  // Each sign-in gets a new refresh token. The keychain keeps the newest one, while the service
  // still accepts both.
  EXPECT_NE(first, second);
  EXPECT_EQ(shell::read_keychain_entry(account("alice")).value(), second);
  EXPECT_TRUE(testing::token_alive(service_, second));
  EXPECT_TRUE(testing::token_alive(service_, first));  // the replaced session was not revoked
}

TEST_F(ShellLogin, ReconnectingBringsTheServicesFileDown) {
  // The store as alice's last run left it: bound to her, personal space on,
  // first run done; the program restarted without its session.
  ASSERT_TRUE(sign_in());
  personal_space();
  // Dropping the session acts like a restart without it, while the store stays bound to alice.
  state_->session.replace(std::nullopt);
  // The file exists only on the server before the loop starts.
  ASSERT_TRUE(service_.create_file({"", ""}, std::nullopt, "rapport.txt", "contenu"));
  // The jthread requests stop and joins when destroyed, so the loop also ends when an assertion
  // leaves the test early.
  std::jthread loop([this](std::stop_token stop) { sync_loop(app_, stop); });

  ASSERT_TRUE(sign_in());  // wakes the loop
  const std::string arrived = (folder_ / "rapport.txt").string();
  // Waits up to 30 seconds for the download to appear.
  EXPECT_TRUE(app_.wait_until([&](auto&) { return std::filesystem::exists(arrived); }, 30s));
  std::ifstream in(arrived);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "contenu");
  loop.request_stop();
}

TEST_F(ShellLogin, SigningOutLeavesNoCredentialAndShowsSignedOut) {
  ASSERT_TRUE(sign_in());
  personal_space();
  const std::string token = held_refresh_token();
  ASSERT_TRUE(shell::persist_session_in_keychain(account("alice") + "#2fa-trust", "trust"));

  // logout answers nullopt when it succeeds.
  EXPECT_EQ(logout(app_, *state_), std::nullopt);
  EXPECT_TRUE(entry_missing(account("alice")));
  EXPECT_TRUE(entry_missing(account("alice") + "#2fa-trust"));
  // All four keys are removed, including onboarding_done, so the next run starts with onboarding
  // again.
  for (const char* key : {"keychain_account", "user_email", "user_name", "onboarding_done"}) EXPECT_FALSE(config(key)) << key;
  // Exactly one logout request reaches the service.
  EXPECT_EQ(service_.request_count("POST", "/oidc/protocol/openid-connect/logout"), 1u);
  auto refused = testing::refresh_answer(service_, token);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("invalid_grant"), std::string::npos);
  // The last sync-status event starts with the signed_out state, and 22 is the length of that
  // prefix.
  EXPECT_EQ(app_.payloads("sync-status").back().substr(0, 22), R"({"state":"signed_out",)");
}

}  // namespace
}  // namespace vorlix::app
