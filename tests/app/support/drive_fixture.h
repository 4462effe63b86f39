// A signed-in application state against the local drive service: the
// application store bound to the default user's account, the client in
// AppState.session, the first run done, and space folders under a
// temporary folder. Cycles are run one by one through a SyncLoop.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/accounts/account_context.h"
#include "app/accounts/spaces.h"
#include "app/sync_service/sync_loop.h"
#include "support/registered_app.h"
#include "support/temp_dir.h"
#include "vorlix/api/auth.h"
#include "vorlix/api/http.h"
#include "vorlix/api/signin.h"
#include "vorlix/drive_service/service.h"

namespace vorlix::app::testing {

inline drive_service::Options two_organisations() {
  drive_service::Options options;
  options.organisations = {{"atelier", "Atelier", {"alice"}}, {"bureau", "Bureau", {"alice"}}};
  return options;
}

struct DriveFixture : RegisteredApp {
  explicit DriveFixture(drive_service::Options options = two_organisations()) : service(std::move(options)) {
    if (auto started = service.start(); !started) throw std::runtime_error(started.error());
    auto http = api::build_http_client();
    auto session = api::discover_oidc_config(http, service.base_url());
    if (!session) throw std::runtime_error(session.error().text());
    auto tokens = service.issue_tokens();
    if (!tokens) throw std::runtime_error(tokens.error());
    refresh_token = tokens->refresh_token;
    api::TokenResponse reply{tokens->access_token, static_cast<std::uint64_t>(tokens->expires_in),
                             tokens->refresh_token};
    if (auto begun = api::begin_session(**session, reply); !begun) throw std::runtime_error(begun.error().text());
    api::ApiClient client(http, service.base_url(), *session);
    if (auto bound = bind_account_state(*state, client); !bound) throw std::runtime_error(bound.error());
    state->session.replace(client);
    set_config("onboarding_done", "1");
  }

  // The client's idle connections would hold the service's stop for a minute.
  ~DriveFixture() {
    state->session.replace(std::nullopt);
    service.stop();
  }

  // The space's folder path (not created).
  std::string root(const std::string& name) const { return folders / name; }
  void set_spaces(const std::vector<SyncContext>& spaces) {
    ASSERT_TRUE(store_sync_contexts(*state->app_store, spaces).has_value());
  }
  static drive_service::SpaceRef space(const std::optional<std::string>& slug) { return {slug.value_or(""), ""}; }

  // One cycle as if woken (full scan).
  void cycle() { loop.run_cycle(true); }

  void write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  drive_service::Service service;
  std::string refresh_token;
  test::TempDir folders;
  // Uploads need no settling time here: files are written before the cycle.
  SyncLoop loop{app, SyncLoopOptions{.engine = {.upload_settle_delay = std::chrono::milliseconds(0)}}};
};

}  // namespace vorlix::app::testing
