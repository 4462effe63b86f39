// Signing back in with the real secret store (gnome-keyring on a private bus)
// and the local drive service.
#include "app/accounts/session_restore.h"

#include <mutex>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "shell/keychain.h"
#include "vorlix/api/signin.h"
#include "vorlix/drive_service/service.h"
#include "vorlix/store/config.h"
#include "vorlix/sync/ownership.h"

namespace vorlix::app {
namespace {

namespace ds = drive_service;
// Path of the service's sign-in discovery request; a count of zero for it shows that
// restore_session returned before it contacted the server at all.
constexpr const char* kConfigPath = "/api/v1/auth/config/";

// Each test gets a fresh drive service whose data lives under the fixture's root, and the real
// Secret Service keychain, so tokens really go into and come out of the secret store.
class SessionRestore : public testing::AppFixture {
 protected:
  SessionRestore() : AppFixture(std::make_shared<shell::SecretServiceKeychain>()) {
    // As the shell's set-up does, once per process.
    static std::once_flag persister;
    // The persister is what writes the refresh token into the secret store when api::begin_session
    // succeeds, so sign_in depends on it being installed first.
    std::call_once(persister, [] { api::set_session_persister(shell::persist_session_in_keychain); });
    // Port 0 lets the system choose a free port; a test that stops the service reads the chosen
    // one back through port() to restart on it.
    start_service(0);
  }
  ~SessionRestore() override {
    // The restored client keeps a connection alive; drop it before the
    // service stops, which would otherwise wait for that connection.
    state_.reset();
    service_->stop();
  }

  // Throws on a failed start, since a constructor has no other way to report it; each call uses
  // the same data directory, so a restarted service keeps the tokens it issued before.
  void start_service(std::uint16_t port) {
    ds::Options options;
    options.data_dir = root() / "service";
    options.port = port;
    service_ = std::make_unique<ds::Service>(options);
    if (auto started = service_->start(); !started) throw std::runtime_error(started.error());
  }

  // Signs alice in as the sign-in command leaves it: server address, account
  // key, and the refresh token in the secret store (through the persister).
  void sign_in() {
    // value() throws when discovery fails, which ends the test there instead of going on with an
    // empty session.
    auto session = api::discover_oidc_config(api::build_http_client(), service_->base_url()).value();
    auto tokens = service_->issue_tokens().value();
    // Kept so tests can check whether restore left the stored token unchanged or replaced it with
    // a renewed one.
    refresh_token_ = tokens.refresh_token;
    auto identity =
        api::begin_session(*session, {tokens.access_token, std::uint64_t(tokens.expires_in), tokens.refresh_token});
    ASSERT_TRUE(identity) << identity.error().text();
    account_ = identity->account_key;
    set_config("server_url", service_->base_url());
    set_config("keychain_account", account_);
  }

  // Any read failure, a missing entry included, becomes nullopt, so a comparison with
  // refresh_token_ fails instead of throwing.
  std::optional<std::string> stored_token() {
    auto read = shell::read_keychain_entry(account_);
    return read ? std::optional(*read) : std::nullopt;
  }

  std::unique_ptr<ds::Service> service_;
  std::string account_;
  std::string refresh_token_;
};

// With no remembered account, or with one that has no secret-store entry, restore answers false
// without any request; the account setting is left as it was.
TEST_F(SessionRestore, NothingRemembered) {
  EXPECT_EQ(restore_session(state()), false);
  EXPECT_EQ(service_->request_count("GET", kConfigPath), 0u);

  set_config("server_url", service_->base_url());
  set_config("keychain_account", "http://127.0.0.1:1/oidc|personne");  // no entry in the secret store
  EXPECT_EQ(restore_session(state()), false);
  EXPECT_EQ(config("keychain_account"), "http://127.0.0.1:1/oidc|personne");
  EXPECT_EQ(service_->request_count("GET", kConfigPath), 0u);
}

// A successful restore renews the refresh token, records the owner key computed from the restored
// client, and places a working client in the session slot.
TEST_F(SessionRestore, ARememberedSessionIsRenewedBoundAndPutInTheSlot) {
  sign_in();
  EXPECT_EQ(restore_session(state()), true);
  const auto client = state().session.current();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url(), service_->base_url());
  EXPECT_EQ(client->account_key().value(), account_);
  EXPECT_EQ(config("context_owner"), sync::compute_owner_key(*client).value());
  EXPECT_NE(stored_token(), refresh_token_) << "the renewed refresh token is stored";
  EXPECT_TRUE(client->quota()) << "the restored client works";
}

// A refused refresh token makes restore forget the account: the setting and the secret-store entry
// are both removed and the slot stays empty.
TEST_F(SessionRestore, ARevokedTokenForgetsTheAccount) {
  sign_in();
  service_->revoke_refresh_token(refresh_token_);
  EXPECT_EQ(restore_session(state()), false);
  EXPECT_EQ(config("keychain_account"), std::nullopt);
  EXPECT_EQ(shell::read_keychain_entry(account_).error().kind(), KeychainError::Kind::NoEntry);
  EXPECT_FALSE(state().session.current());
}

// A network error is an error and not a "false": account and token stay, so restarting the service
// on the same port lets the next attempt succeed.
TEST_F(SessionRestore, AnUnreachableServiceKeepsEverythingForTheNextAttempt) {
  sign_in();
  const std::uint16_t port = service_->port();
  service_->stop();
  const auto failed = restore_session(state());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("erreur réseau: ")) << failed.error();
  EXPECT_EQ(config("keychain_account"), account_);
  EXPECT_EQ(stored_token(), refresh_token_);

  start_service(port);
  EXPECT_EQ(restore_session(state()), true);
}

// The stored address is checked before any request, so the token and account remain for a later
// sign-in.
TEST_F(SessionRestore, APlainHttpAddressOutsideTheLoopbackIsRefusedBeforeAnyRequest) {
  sign_in();
  set_config("server_url", "http://drive.example.org");
  const auto failed = restore_session(state());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "erreur d'authentification: adresse refusée : HTTPS sans identifiants requis (HTTP seulement sur le "
            "loopback local) L'adresse enregistrée est refusée — reconnectez-vous.");
  EXPECT_EQ(check_server_url("pas une adresse").error(), "erreur d'authentification: adresse de serveur invalide");
  EXPECT_EQ(stored_token(), refresh_token_);
  EXPECT_EQ(config("keychain_account"), account_);
}

// The trigger makes writing context_owner fail after the token was already renewed, so the new
// token is stored although no client is placed in the slot.
TEST_F(SessionRestore, AFailedBindingLeavesTheSlotEmptyButTheRenewedTokenStored) {
  sign_in();
  ASSERT_TRUE(app_store().with_connection([](store::Connection& conn) {
    return store::execute_batch(conn,
                                "CREATE TRIGGER refuse_owner BEFORE INSERT ON config WHEN NEW.key = 'context_owner' "
                                "BEGIN SELECT RAISE(ABORT, 'disque plein'); END;");
  }));
  const auto failed = restore_session(state());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sqlite: disque plein");
  EXPECT_FALSE(state().session.current());
  EXPECT_NE(stored_token(), refresh_token_);
  EXPECT_EQ(config("keychain_account"), account_);
}

}  // namespace
}  // namespace vorlix::app
