// A signed-out application state beside a local drive service (users alice
// and bob, the space "atelier" of alice), a scripted desktop whose opener is a
// test browser, and the SessionPersister writing into the fixture's in-memory
// secret store. Sets HOME to a temporary folder and VORLIX_SERVER_URL to the
// service: each test case runs in a process of its own under CTest.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <vector>

#include "app/commands/command_dispatcher.h"
#include "app/commands/command_table.h"
#include "app/commands/login.h"
#include "support/registered_app.h"
#include "support/drive_probe.h"
#include "support/scripted_desktop.h"
#include "support/temp_dir.h"
#include "support/test_browser.h"
#include "vorlix/api/auth.h"
#include "vorlix/drive_service/service.h"

namespace vorlix::app::testing {

inline drive_service::Options two_users() {
  drive_service::Options options;
  options.users = {{"alice", "alice@example.org", "Alice A.", "alice"}, {"bob", "bob@example.org", "Bob B.", "bob"}};
  options.organisations = {{"atelier", "Atelier", {"alice"}}};
  return options;
}

struct CommandFixture : ::testing::Test, RegisteredApp {
  explicit CommandFixture(drive_service::Options options = two_users()) : service(std::move(options)) {
    current() = this;
    static const bool installed = [] {
      api::set_session_persister([](const std::string& account, const std::string& token) {
        current()->keychain->put(account, token);
        std::lock_guard lock(current()->persisted_mu);
        current()->persisted.push_back(token);
        return std::expected<void, std::string>();
      });
      return true;
    }();
    (void)installed;
    ::setenv("HOME", home.path().c_str(), 1);
    if (auto started = service.start(); !started) throw std::runtime_error(started.error());
    ::setenv("VORLIX_SERVER_URL", service.base_url().c_str(), 1);
    desktop.on_open(browser.opener());
  }
  ~CommandFixture() override {
    state->session.replace(std::nullopt);  // its idle connections would hold the service's stop
    service.stop();
    current() = nullptr;
  }

  // The fixture whose fake secret store the process-wide persister writes into.
  static CommandFixture*& current() {
    static CommandFixture* fixture = nullptr;
    return fixture;
  }
  // The refresh tokens persisted so far, in order.
  std::vector<std::string> persisted_tokens() {
    std::lock_guard lock(persisted_mu);
    return persisted;
  }

  // One call through the router, as the page makes it; its one answer.
  CommandAnswer command(const std::string& name, const std::string& args = "{}") {
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher.dispatch_command(
        {name, json::parse(args).value(), [answer](CommandAnswer a) { answer->set_value(std::move(a)); }}));
    return future.get();
  }
  // The value of a call expected to succeed.
  std::string ok(const std::string& name, const std::string& args = "{}") {
    auto answer = command(name, args);
    EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error();
    return answer.value_or("");
  }
  // The failure text of a call expected to fail, as the page receives it (a JSON string).
  std::string failure(const std::string& name, const std::string& args = "{}") {
    auto answer = command(name, args);
    EXPECT_FALSE(answer.has_value()) << name << ": " << answer.value_or("");
    return answer ? "" : json::write_string(answer.error());
  }

  std::expected<LoginResult, std::string> sign_in(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    return login(app, *state, desktop, wait);
  }
  std::string account(const std::string& user) { return service.base_url() + "/oidc|" + user; }
  // The refresh token the session in AppState holds.
  std::string held_refresh_token() {
    auto client = state->session.current();
    if (!client || !client->auth()->tokens()) return {};
    return client->auth()->tokens()->refresh_token;
  }
  bool token_alive(const std::string& refresh_token) { return testing::token_alive(service, refresh_token); }

  test::TempDir home;
  std::mutex persisted_mu;
  std::vector<std::string> persisted;
  drive_service::Service service;
  TestBrowser browser;
  ScriptedDesktop desktop;
  CommandDispatcher dispatcher{app, desktop, app_command_rows()};
};

}  // namespace vorlix::app::testing
