// Without any Secret Service: this program runs in a process of its own whose
// session bus address does not exist (see CMakeLists.txt), since libsecret
// keeps one bus connection per process.

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app/accounts/session_restore.h"
#include "shell/keychain.h"
#include "vorlix/api/auth.h"
#include "vorlix/api/signin.h"
#include "vorlix/drive_service/service.h"

namespace vorlix::shell {
namespace {

TEST(NoSecretServiceEntries, EveryOperationFailsAsUnavailable) {
  const std::string prefix = "trousseau indisponible: ";
  const auto read = read_keychain_entry("alice");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), app::KeychainError::Kind::Unavailable);
  EXPECT_TRUE(read.error().text().starts_with(prefix)) << read.error().text();
  EXPECT_GT(read.error().text().size(), prefix.size()) << "the store client's description follows";
  EXPECT_TRUE(delete_keychain_entry("alice").error().text().starts_with(prefix));
  EXPECT_TRUE(persist_session_in_keychain("alice", "jéton").error().starts_with(prefix));

  // Installed as the session persister, the failure stops a sign-in.
  api::set_session_persister(persist_session_in_keychain);
  drive_service::Service service;
  ASSERT_TRUE(service.start());
  auto session = api::discover_oidc_config(api::build_http_client(), service.base_url()).value();
  auto tokens = service.issue_tokens().value();
  const auto begun =
      api::begin_session(*session, {tokens.access_token, std::uint64_t(tokens.expires_in), tokens.refresh_token});
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().text(), "Impossible d'enregistrer la session dans le trousseau de cet appareil.");
}

}  // namespace
}  // namespace vorlix::shell

namespace vorlix::app {
namespace {

class NoSecretService : public testing::AppFixture {
 protected:
  NoSecretService() : AppFixture(std::make_shared<shell::SecretServiceKeychain>()) {}
};

TEST_F(NoSecretService, RestoreFailsAndKeepsTheAccount) {
  set_config("server_url", "http://127.0.0.1:9");
  set_config("keychain_account", "http://127.0.0.1:9/oidc|alice");
  const auto failed = restore_session(state());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("trousseau indisponible: ")) << failed.error();
  EXPECT_EQ(config("keychain_account"), "http://127.0.0.1:9/oidc|alice");
}

}  // namespace
}  // namespace vorlix::app
