// The base address a restored client works with, from a sign-in configuration
// served by a small loopback server (the secret store is an in-memory fake;
// the real one is tested under tests/shell). An api_base_url made only of
// slashes never gets this far: the configuration check refuses it.
#include "app/accounts/session_restore.h"

#include <gtest/gtest.h>

#include "api/api_test_support.h"
#include "app_fixture.h"

namespace vorlix::app {
namespace {

class RestoredBaseAddress : public testing::AppFixture {
 protected:
  RestoredBaseAddress() { server_.start(); }
  // The restored client keeps a connection alive, which the server's stop would wait for.
  ~RestoredBaseAddress() override { state_.reset(); }

  // Serves a configuration naming `api_base_url` and a token endpoint that
  // renews any refresh token for alice.
  void serve(const std::string& api_base_url) {
    const std::string server = server_.url(), issuer = server + "/oidc";
    server_.http.Get("/api/v1/auth/config/", [=](const httplib::Request&, httplib::Response& res) {
      res.set_content(nlohmann::json{{"authorization_endpoint", issuer + "/auth"},
                                     {"token_endpoint", issuer + "/token"},
                                     {"client_id", "bureau"},
                                     {"issuer", issuer},
                                     {"api_base_url", api_base_url}}
                          .dump(),
                      "application/json");
    });
    server_.http.Post("/oidc/token", [=](const httplib::Request&, httplib::Response& res) {
      res.set_content(nlohmann::json{{"access_token", api::testing::make_jwt({{"sub", "alice"}, {"iss", issuer}})},
                                     {"expires_in", 3600},
                                     {"refresh_token", "renouvelé"}}
                          .dump(),
                      "application/json");
    });
    set_config("server_url", server);
    set_config("keychain_account", issuer + "|alice");
    fake_keychain_->put(issuer + "|alice", "ancien");
  }

  api::testing::LocalServer server_;
};

TEST_F(RestoredBaseAddress, IsTheConfiguredApiAddressWithoutTrailingSlashes) {
  serve(server_.url("/api//"));
  ASSERT_EQ(restore_session(state()), true);
  EXPECT_EQ(state().session.current()->base_url(), server_.url("/api"));
}

}  // namespace
}  // namespace vorlix::app
