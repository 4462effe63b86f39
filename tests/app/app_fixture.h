// A temporary home and data directory with a real "state.db", and the
// AppState over them (an in-memory secret store unless another is given).
// Each test case runs in a process of its own under CTest, so cases may set HOME.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "support/fake_keychain.h"
#include "support/temp_dir.h"
#include "vorlix/store/config.h"

namespace vorlix::app::testing {
// support/app_fixture.h defines another AppFixture in this namespace, linked
// into the same test programs: the inline namespace keeps the two apart.
inline namespace home_fixture {

namespace fs = std::filesystem;

class AppFixture : public ::testing::Test {
 protected:
  explicit AppFixture(std::shared_ptr<const Keychain> keychain = nullptr)
      : keychain_(keychain ? std::move(keychain) : fake_keychain_) {
    fs::create_directories(home());
    fs::create_directories(data_dir());
    ::setenv("HOME", home().c_str(), 1);
    ::unsetenv("USERPROFILE");
    reopen_state();
  }

  // A new AppState over the same "state.db", as a restarted program builds it.
  void reopen_state() {
    state_.reset();
    auto app_store = store::open_store((data_dir() / "state.db").string());
    if (!app_store) throw std::runtime_error(app_store.error().text());
    state_ = std::make_shared<AppState>(*app_store, data_dir(), keychain_);
  }

  fs::path root() const { return tmp_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path data_dir() const { return home() / ".local/share/vorlix"; }
  AppState& state() { return *state_; }
  store::Store& app_store() { return *state_->app_store; }

  std::optional<std::string> config(std::string_view key) { return store::get_config(app_store(), key).value(); }
  void set_config(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store::set_config(app_store(), key, value));
  }

  test::TempDir tmp_;
  std::shared_ptr<test::FakeKeychain> fake_keychain_ = std::make_shared<test::FakeKeychain>();
  std::shared_ptr<const Keychain> keychain_;  // fake_keychain_ unless another is given
  std::shared_ptr<AppState> state_;
};

}  // namespace home_fixture
}  // namespace vorlix::app::testing
