/*
 * Tests the sign-in endpoints that the drive service provides itself, and the bearer check on its
 * API. Helpers build an authorisation request with an S256 PKCE challenge for a fixed verifier,
 * take the code from the 302 Location after checking the state came back, and trade it at the
 * token endpoint as a form. The tests cover the published configuration, a code being used once
 * and bound to its redirect, rejected authorisation requests, the login form when approval is not
 * automatic, refresh-token rotation and logout, strict token forms, and access tokens that expire
 * or are tampered with.
 */
#include "test_env.h"

#include "vorlix/encoding.h"

#include <openssl/sha.h>

namespace vorlix::drive_service::testing {
namespace {

constexpr const char* kAuth = "/oidc/protocol/openid-connect/auth";
constexpr const char* kToken = "/oidc/protocol/openid-connect/token";
constexpr const char* kLogout = "/oidc/protocol/openid-connect/logout";
constexpr const char* kRedirect = "http://127.0.0.1:5555/callback";
const std::string kVerifier = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

// The S256 challenge: SHA-256 of the verifier, base64url-encoded without padding.
std::string challenge(const std::string& verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return base64url_encode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// Decodes the middle segment, between the first two dots, as JSON; value() throws if that segment
// is not valid base64url.
Json claims_of(const std::string& jwt) {
  auto a = jwt.find('.'), b = jwt.find('.', a + 1);
  return Json::parse(base64url_decode(jwt.substr(a + 1, b - a - 1)).value());
}

// Defaults give a valid request; tests pass another redirect or challenge method to make it
// invalid.
httplib::Params authorize_params(std::string redirect = kRedirect, std::string method = "S256") {
  return {{"response_type", "code"},          {"prompt", "login"},
          {"client_id", "vorlix-desktop"},    {"redirect_uri", redirect},
          {"scope", "openid profile email offline_access"}, {"state", "st-1"},
          {"code_challenge", challenge(kVerifier)}, {"code_challenge_method", method}};
}

std::string query(const httplib::Params& params) { return httplib::detail::params_to_query_str(params); }

// The code from a redirect Location, checking the state came back.
std::string code_from(const httplib::Result& r) {
  EXPECT_TRUE(r && r->status == 302) << (r ? r->body : "no reply");
  if (!r) return {};
  std::string loc = r->get_header_value("Location");
  // rfind with position 0 tests only for a prefix, so the Location must start with the redirect
  // followed by ?code=.
  EXPECT_EQ(loc.rfind(std::string(kRedirect) + "?code=", 0), 0u) << loc;
  EXPECT_NE(loc.find("&state=st-1"), std::string::npos) << loc;
  // 5 skips "code="; with no later '&' the length becomes huge and substr takes the rest of the
  // string.
  auto start = loc.find("code=") + 5;
  return loc.substr(start, loc.find('&', start) - start);
}

httplib::Result exchange(Env& env, const std::string& code, const std::string& verifier,
                         const std::string& redirect = kRedirect) {
  // The verifier goes in unencoded; kVerifier uses only unreserved characters, so it needs no
  // encoding.
  std::string form = "grant_type=authorization_code&client_id=vorlix-desktop&code=" + code +
                     "&redirect_uri=" + httplib::detail::encode_query_param(redirect) + "&code_verifier=" + verifier;
  return env.client->Post(kToken, form, "application/x-www-form-urlencoded");
}

TEST(SignIn, ConfigurationNamesTheEndpointsOnTheServiceOrigin) {
  Env env;
  auto r = env.client->Get("/api/v1/auth/config/");
  ASSERT_TRUE(r && r->status == 200);
  Json j = body_json(r);
  std::string base = env.service->base_url();
  EXPECT_EQ(j["authorization_endpoint"], base + kAuth);
  EXPECT_EQ(j["token_endpoint"], base + kToken);
  EXPECT_EQ(j["logout_endpoint"], base + kLogout);
  EXPECT_EQ(j["issuer"], base + "/oidc");
  EXPECT_EQ(j["desktop_client_id"], "vorlix-desktop");
  EXPECT_TRUE(j["client_id"].is_string());
}

TEST(SignIn, CodeFlowChecksThePkceVerifierAndUsesACodeOnce) {
  Env env;
  std::string code = code_from(env.client->Get(std::string(kAuth) + "?" + query(authorize_params())));
  // Changing the first character gives a verifier whose hash does not match the challenge.
  EXPECT_TRUE(is_error(exchange(env, code, std::string(kVerifier).replace(0, 1, "Z")), 400));
  // A failed verifier does not burn the code; the right one then succeeds once.
  auto ok = exchange(env, code, kVerifier);
  ASSERT_TRUE(ok && ok->status == 200) << (ok ? ok->body : "");
  Json tokens = body_json(ok);
  EXPECT_EQ(tokens["token_type"], "Bearer");
  EXPECT_EQ(tokens["expires_in"], 3600);
  EXPECT_FALSE(tokens["refresh_token"].get<std::string>().empty());
  Json claims = claims_of(tokens["access_token"]);
  EXPECT_EQ(claims["sub"], "alice");
  EXPECT_EQ(claims["iss"], env.service->base_url() + "/oidc");
  for (auto name : {"email", "name", "preferred_username"}) EXPECT_TRUE(claims[name].is_string()) << name;
  EXPECT_TRUE(claims["exp"].is_number_integer());
  auto again = exchange(env, code, kVerifier);
  // The code was used by the successful exchange, so a second one is refused as invalid_grant.
  ASSERT_TRUE(is_error(again, 400));
  EXPECT_EQ(body_json(again)["error"], "invalid_grant");
}

TEST(SignIn, CodeIsBoundToItsRedirectAddress) {
  Env env;
  std::string code = code_from(env.client->Get(std::string(kAuth) + "?" + query(authorize_params())));
  // Only the redirect port differs from the one the code was issued for.
  auto r = exchange(env, code, kVerifier, "http://127.0.0.1:5556/callback");
  ASSERT_TRUE(is_error(r, 400));
  EXPECT_EQ(body_json(r)["error"], "invalid_grant");
}

TEST(SignIn, AuthorisationRequestsThatCannotBeSafelyRedirectedAreRefused) {
  Env env;
  struct Case {
    const char* why;
    httplib::Params params;
  };
  auto without = [](const char* name) {
    auto p = authorize_params();
    // Erasing by key removes the parameter from the request.
    p.erase(name);
    return p;
  };
  std::vector<Case> cases = {
      {"remote redirect", authorize_params("http://evil.example/callback")},
      {"other loopback path", authorize_params("http://127.0.0.1:5555/elsewhere")},
      {"https loopback", authorize_params("https://127.0.0.1:5555/callback")},
      {"plain challenge", authorize_params(kRedirect, "plain")},
      {"no state", without("state")},
      {"no challenge", without("code_challenge")},
  };
  for (const auto& c : cases) {
    auto r = env.client->Get(std::string(kAuth) + "?" + query(c.params));
    EXPECT_TRUE(is_error(r, 400)) << c.why;
    EXPECT_FALSE(r && r->has_header("Location")) << c.why;
  }
}

TEST(SignIn, WithoutAutoApprovalTheFormSignsInAKnownUser) {
  Options options;
  options.auto_approve = false;
  Env env(options);
  auto page = env.client->Get(std::string(kAuth) + "?" + query(authorize_params()));
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page->body.find("name=\"username\""), std::string::npos);

  auto form = authorize_params();
  form.emplace("username", "nobody");
  // An unknown user gets 401 and no redirect.
  EXPECT_EQ(env.client->Post(kAuth, form)->status, 401);
  form.find("username")->second = "alice";
  std::string code = code_from(env.client->Post(kAuth, form));
  EXPECT_EQ(exchange(env, code, kVerifier)->status, 200);
}

TEST(SignIn, RefreshTokensRotateAndLogoutEndsTheSession) {
  Env env;
  auto refresh = [&](const std::string& token) {
    return env.client->Post(kToken, "grant_type=refresh_token&client_id=vorlix-desktop&refresh_token=" + token,
                            "application/x-www-form-urlencoded");
  };
  auto first = refresh(env.refresh);
  ASSERT_TRUE(first && first->status == 200) << first->body;
  std::string rotated = body_json(first)["refresh_token"];
  EXPECT_NE(rotated, env.refresh);
  auto reused = refresh(env.refresh);
  ASSERT_TRUE(is_error(reused, 400));
  EXPECT_EQ(body_json(reused)["error"], "invalid_grant");

  // The test switches to the rotated access token to show the session is live before logout.
  env.access = body_json(first)["access_token"];
  EXPECT_EQ(env.get("/api/v1/drive/quota/")->status, 200);
  auto out = env.client->Post(kLogout, "client_id=vorlix-desktop&refresh_token=" + rotated,
                              "application/x-www-form-urlencoded");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  // Logout also ends the access token, and the rotated refresh token no longer works.
  EXPECT_TRUE(is_error(env.get("/api/v1/drive/quota/"), 401));
  EXPECT_TRUE(is_error(refresh(rotated), 400));
}

TEST(SignIn, TokenFormsMustCarryTheirFieldsInOrder) {
  Env env;
  // The same fields with client_id before grant_type are rejected as invalid_request.
  auto r = env.client->Post(kToken, "client_id=vorlix-desktop&grant_type=refresh_token&refresh_token=" + env.refresh,
                            "application/x-www-form-urlencoded");
  ASSERT_TRUE(is_error(r, 400));
  EXPECT_EQ(body_json(r)["error"], "invalid_request");
  EXPECT_TRUE(is_error(env.client->Post(kToken, "grant_type=password&client_id=vorlix-desktop",
                                        "application/x-www-form-urlencoded"),
                       400));
  EXPECT_TRUE(is_error(env.client->Post(kToken, "{}", "application/json"), 400));
}

TEST(Bearer, EveryApiCallChecksTheAccessToken) {
  Options options;
  options.clock_start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  options.access_token_lifetime = std::chrono::seconds(300);
  Env env(options);
  EXPECT_EQ(env.get("/api/v1/drive/quota/")->status, 200);
  EXPECT_TRUE(is_error(env.client->Get("/api/v1/drive/quota/"), 401));
  std::string tampered = env.access;
  // Changing the last character breaks the signature; it flips between A and B so it always
  // changes.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_TRUE(is_error(env.client->Get("/api/v1/drive/quota/", {{"Authorization", "Bearer " + tampered}}), 401));

  // The clock moves by exactly the 300-second lifetime, and the token already counts as expired.
  env.service->advance_clock(std::chrono::seconds(300));
  EXPECT_TRUE(is_error(env.get("/api/v1/drive/quota/"), 401));

  env.access = env.service->issue_tokens()->access_token;
  EXPECT_EQ(env.get("/api/v1/drive/quota/")->status, 200);
  env.service->expire_access_tokens();
  auto r = env.get("/api/v1/drive/quota/");
  EXPECT_TRUE(is_error(r, 401));
  EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
  env.access = env.service->issue_tokens()->access_token;
  EXPECT_EQ(env.get("/api/v1/drive/quota/")->status, 200);
}

}  // namespace
}  // namespace vorlix::drive_service::testing
