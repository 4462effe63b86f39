// Signing out when the session bus does not exist (so that no secret store
// can start on demand): every deletion is still tried and the notice tells
// the user the local clean-up failed.
#include <memory>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/commands/logout.h"
#include "shell/keychain.h"
#include "support/recording_app_handle.h"
#include "support/registered_app.h"
#include "support/temp_dir.h"
#include "vorlix/store/config.h"

namespace vorlix::app {
namespace {

TEST(LogoutWithoutSecretStore, EveryDeletionIsTriedAndTheThirdNoticeAnswered) {
  test::TempDir data;
  auto app_store = store::open_store((data / "state.db").string()).value();
  AppState state(app_store, data.path(), std::make_shared<shell::SecretServiceKeychain>());
  testing::RecordingAppHandle app(&state);
  for (const char* key : {"keychain_account", "user_email", "user_name", "onboarding_done", "server_url"}) {
    ASSERT_TRUE(store::set_config(*app_store, key, "x"));
  }
  EXPECT_EQ(logout(app, state), kCleanupFailedNotice);
  for (const char* key : {"keychain_account", "user_email", "user_name", "onboarding_done"}) {
    EXPECT_EQ(store::get_config(*app_store, key).value(), std::nullopt) << key;
  }
  EXPECT_EQ(store::get_config(*app_store, "server_url").value(), "x");
  EXPECT_EQ(state.last_status.read([](const auto& s) { return s->state; }).value(), "signed_out");
}

}  // namespace
}  // namespace vorlix::app
