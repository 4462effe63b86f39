// A registered application state on a real "state.db" in a temporary data
// folder, with an in-memory secret store and a recording application handle.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "support/fake_keychain.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"
#include "vorlix/store/config.h"
#include "vorlix/store/store.h"

namespace vorlix::app::testing {

// Each test gets its own data folder, store and secret store. data and keychain are declared
// before state, so both already exist when the constructor builds AppState over them.
struct AppFixture {
  AppFixture() {
    auto opened = store::open_store(data.path() + "/state.db");
    EXPECT_TRUE(opened.has_value());
    state = std::make_unique<AppState>(*opened, data.path(), keychain);
    // Registers the state so app.registered_state() returns it to the code under test.
    app.set_state(state.get());
  }

  void set_config(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store::set_config(*state->app_store, key, value).has_value());
  }
  // Both a failed read and an absent key come back as nullopt.
  std::optional<std::string> config(const std::string& key) {
    auto value = store::get_config(*state->app_store, key);
    return value ? *value : std::nullopt;
  }
  // Copies the last status out through its guarded read accessor; a failed read also yields
  // nullopt.
  std::optional<SyncStatus> last_status() {
    auto read = state->last_status.read([](const std::optional<SyncStatus>& s) { return s; });
    return read ? *read : std::nullopt;
  }

  TempDir data;
  std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
  std::unique_ptr<AppState> state;
  RecordingAppHandle app;
};

}  // namespace vorlix::app::testing
