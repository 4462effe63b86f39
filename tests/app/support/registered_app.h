// A registered application state on a real "state.db" in a temporary data
// folder, with an in-memory secret store and a recording application handle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "support/fake_keychain.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"
#include "vorlix/store/config.h"
#include "vorlix/store/store.h"

namespace vorlix::app::testing {

struct RegisteredApp {
  RegisteredApp() {
    auto opened = store::open_store((data / "state.db").string());
    EXPECT_TRUE(opened.has_value());
    state = std::make_unique<AppState>(*opened, data.path(), keychain);
    app.set_state(state.get());
  }

  void set_config(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store::set_config(*state->app_store, key, value).has_value());
  }
  std::optional<std::string> config(const std::string& key) {
    auto value = store::get_config(*state->app_store, key);
    return value ? *value : std::nullopt;
  }
  std::optional<SyncStatus> last_status() {
    auto read = state->last_status.read([](const std::optional<SyncStatus>& s) { return s; });
    return read ? *read : std::nullopt;
  }

  // The "state" of every "sync-status" published so far, in order.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& payload : app.payloads("sync-status")) {
      auto start = payload.find("\"state\":\"") + 9;
      out.push_back(payload.substr(start, payload.find('"', start) - start));
    }
    return out;
  }

  test::TempDir data;
  std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
  std::unique_ptr<AppState> state;
  RecordingAppHandle app;
};

}  // namespace vorlix::app::testing
