/*
 * Tests the sign-in helpers: random URL-safe tokens, the PKCE S256 challenge, and the
 * authorization URL built from an AuthSession's OIDC config. session_with builds sessions that
 * differ only in authorization endpoint and desktop client id, so each URL case isolates how those
 * two values pick the URL's prefix and its client_id.
 */
#include "vorlix/api/signin.h"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

namespace vorlix::api {
namespace {

TEST(SignIn, RandomUrlSafeTokens) {
  std::set<std::string> seen;
  // The sizes include 1 and 0: the token length must equal the argument exactly, and a zero length
  // gives an empty token that trivially passes the alphabet check.
  for (std::size_t n : {64u, 32u, 1u, 0u}) {
    std::string token = random_url_safe_token(n);
    EXPECT_EQ(token.size(), n);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(token);
  }
  // Two 64-character draws that came out equal would mean the output is fixed; by chance alone a
  // collision is vanishingly unlikely.
  EXPECT_NE(random_url_safe_token(64), random_url_safe_token(64));
}

TEST(SignIn, PkceChallengeIsTheBase64urlDigest) {
  // The example pair of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // A SHA-256 digest is 32 bytes, and unpadded base64url writes 32 bytes as 43 characters (32 × 4
  // / 3 rounded up), whatever the verifier.
  EXPECT_EQ(pkce_challenge(random_url_safe_token(64)).size(), 43u);
}

AuthSession session_with(std::string_view authorization_endpoint, std::optional<std::string> desktop_client_id) {
  OidcConfig config;
  config.authorization_endpoint = std::string(authorization_endpoint);
  config.token_endpoint = "https://id.example.org/token";
  config.client_id = "web";
  config.desktop_client_id = std::move(desktop_client_id);
  return AuthSession(config, build_http_client());
}

TEST(SignIn, AuthorizationUrlParametersInOrder) {
  const std::string tail =
      "response_type=code&prompt=login&client_id={}&redirect_uri=http%3A%2F%2F127.0.0.1%3A5050%2Fcallback"
      "&scope=openid+profile+email+offline_access&state=st&code_challenge=ch&code_challenge_method=S256";
  struct Case {
    std::string_view endpoint;
    std::optional<std::string> desktop;
    std::string expected;
  };
  // The desktop client id wins when set, else the config's "web" id is sent; an endpoint with a
  // query already gets "&" before the parameters, and one ending in "?" gets nothing more added.
  const Case cases[] = {
      {"https://id.example.org/auth", "desktop", "https://id.example.org/auth?" + fmt::format(fmt::runtime(tail), "desktop")},
      {"https://id.example.org/auth", std::nullopt, "https://id.example.org/auth?" + fmt::format(fmt::runtime(tail), "web")},
      {"https://id.example.org/auth?kc_idp_hint=x", "d",
       "https://id.example.org/auth?kc_idp_hint=x&" + fmt::format(fmt::runtime(tail), "d")},
      {"https://id.example.org/auth?", "d", "https://id.example.org/auth?" + fmt::format(fmt::runtime(tail), "d")},
  };
  for (const auto& c : cases) {
    auto url = authorization_url(session_with(c.endpoint, c.desktop), "http://127.0.0.1:5050/callback", "st", "ch");
    ASSERT_TRUE(url) << c.endpoint;
    EXPECT_EQ(*url, c.expected);
  }
  // An endpoint that does not parse as a URL gives an error, not a URL.
  auto bad = authorization_url(session_with("not a url", std::nullopt), "r", "s", "c");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("erreur d'authentification: authorization_endpoint invalide: "));
}

}  // namespace
}  // namespace vorlix::api
