/*
 * Tests for the API client: a shared request throttle that allows a burst of 24 and then one
 * request per 250 ms, tenant copies that share that throttle and both HTTP clients, and how an
 * authorized request is built from the base address, session token and tenant. A ManualClock moves
 * time by hand and a recorder replaces the throttle's sleeping, so no test really waits.
 */
#include "vorlix/api/client.h"

#include <gtest/gtest.h>

#include "api_test_support.h"

namespace vorlix::api {
namespace {

using namespace std::chrono_literals;
using testing::make_jwt;

// A signed-in session whose token stays fresh on the manual clock; nothing here sends a request.
std::shared_ptr<AuthSession> signed_in(const Clock& clock) {
  OidcConfig config;
  config.authorization_endpoint = "https://id.example.org/auth";
  config.token_endpoint = "https://id.example.org/token";
  config.client_id = "c";
  config.issuer = "https://id.example.org";
  auto session = std::make_shared<AuthSession>(config, build_http_client(), clock);
  TokenResponse reply{make_jwt({{"sub", "alice"}}), 3600, "r"};
  EXPECT_TRUE(accept_refreshed_session(*session, reply));
  return session;
}

// Each delay the throttle hands to its wait callback is pushed into waits instead of slept, so
// tests can see which requests were held back and for how long.
struct ThrottleFixture : ::testing::Test {
  ManualClock clock;
  std::vector<std::chrono::nanoseconds> waits;
  std::shared_ptr<RequestThrottle> throttle =
      std::make_shared<RequestThrottle>(clock, [this](std::chrono::nanoseconds d) { waits.push_back(d); });
};

TEST_F(ThrottleFixture, BurstOfTwentyFourThenFourPerSecond) {
  for (int i = 0; i < 24; ++i) EXPECT_EQ(throttle->reserve(), 0ns) << i;
  // The 25th reservation finds the bucket empty and must wait one token's time, 250 ms; each
  // further one queues behind the last, so the delays add up to 500 and 750 ms.
  EXPECT_EQ(throttle->reserve(), 250ms);
  EXPECT_EQ(throttle->reserve(), 500ms);
  EXPECT_EQ(throttle->reserve(), 750ms);
  // Six seconds refill the bucket, and never beyond 24.
  clock.advance(60s);
  // A long idle span only refills to the cap: once the three owed tokens are repaid, exactly 24
  // come back free again.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(throttle->reserve(), 0ns) << i;
  EXPECT_EQ(throttle->reserve(), 250ms);
  clock.advance(250ms);
  EXPECT_EQ(throttle->reserve(), 250ms);  // the reserved token was paid back, the bucket is empty again
}

TEST_F(ThrottleFixture, CopiesOfOneSessionShareTheBucketAcrossSpaces) {
  ApiClient client(build_http_client(), "https://drive.example.org", signed_in(clock), throttle);
  ApiClient personal = client.with_tenant(std::nullopt);
  ApiClient acme = client.with_tenant("acme");
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(personal.authorized_request(ClientKind::General, Method::Get, "/x"));
  EXPECT_TRUE(waits.empty());
  // The 25th request comes from the tenant copy and the upload client, yet it draws on the same
  // bucket and is the only one held, for 250 ms.
  ASSERT_TRUE(acme.authorized_request(ClientKind::Upload, Method::Get, "/x"));
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>{250ms});
  EXPECT_EQ(acme.throttle(), personal.throttle());
}

TEST_F(ThrottleFixture, SignedOutRequestSpendsATokenAndFails) {
  auto session = signed_in(clock);
  session->take_tokens();
  ApiClient client(build_http_client(), "https://drive.example.org", session, throttle);
  auto prepared = client.authorized_request(ClientKind::General, Method::Get, "/x");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), ApiError::Kind::SessionExpired);
  // The failed request still consumed a token: 1 + 23 reservations use up the burst of 24, so the
  // next one waits 250 ms.
  for (int i = 0; i < 23; ++i) throttle->reserve();
  EXPECT_EQ(throttle->reserve(), 250ms);
}

TEST(ApiClientCore, AddressTenantAndPreparedRequests) {
  ManualClock clock;
  auto session = signed_in(clock);
  // Any number of trailing slashes on the base address is trimmed, so every variant gives the same
  // base and request URL, with the path appended as given.
  for (std::string_view base : {"https://drive.example.org", "https://drive.example.org/", "https://drive.example.org///"}) {
    ApiClient client(build_http_client(), base, session);
    EXPECT_EQ(client.base_url(), "https://drive.example.org");
    auto prepared = client.authorized_request(ClientKind::General, Method::Get, "/api/v1/drive/quota/");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->request.url(), "https://drive.example.org/api/v1/drive/quota/");
    EXPECT_EQ(prepared->request.header("Authorization"), "Bearer " + session->tokens()->access_token);
    EXPECT_TRUE(prepared->request.headers().front().sensitive);
    EXPECT_EQ(prepared->request.header("x-vorlix-tenant"), std::nullopt);
    // Prepared requests carry no timeout of their own; the read timeout lives on the chosen
    // client, 60 s for general and none for uploads.
    EXPECT_EQ(prepared->request.timeout(), std::nullopt);
    EXPECT_EQ(prepared->client, client.general_client());
  }
  ApiClient client(build_http_client(), "https://drive.example.org", session);
  ApiClient acme = client.with_tenant("acme");
  EXPECT_EQ(client.tenant(), std::nullopt);
  EXPECT_EQ(acme.tenant(), "acme");
  EXPECT_EQ(acme.upload_client(), client.upload_client());
  EXPECT_NE(client.upload_client(), client.general_client());
  EXPECT_EQ(acme.upload_client()->settings().read_timeout, std::nullopt);
  EXPECT_EQ(client.general_client()->settings().read_timeout, 60s);
  auto prepared = acme.authorized_request(ClientKind::Upload, Method::Put, "/u");
  EXPECT_EQ(prepared->request.header("x-vorlix-tenant"), "acme");
  EXPECT_EQ(prepared->client, acme.upload_client());

  // The identity joins base address, issuer, token subject and tenant with '|', leaving the last
  // field empty when there is no tenant.
  EXPECT_EQ(client.identity().value(), "https://drive.example.org|https://id.example.org|alice|");
  EXPECT_EQ(acme.identity().value(), "https://drive.example.org|https://id.example.org|alice|acme");

  // A path that makes the address unparsable is carried by the request and fails when sent.
  ApiClient bad(build_http_client(), "https://drive.example.org:99999", session);
  auto faulty = bad.authorized_request(ClientKind::General, Method::Get, "/x");
  ASSERT_TRUE(faulty);
  // Port 99999 is out of range, yet preparing succeeds; the failure only shows on send, as a
  // Network error inside the send error.
  auto sent = std::move(*faulty).send();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().error().kind(), ApiError::Kind::Network);
}

}  // namespace
}  // namespace vorlix::api
