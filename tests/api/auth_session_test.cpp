/*
 * Tests the authentication layer: JWT payload decoding, the token reply reader, the OIDC
 * configuration checks and AuthSession's renewal. TokenEndpoint runs a loopback server whose
 * /token route pops queued replies or, when none are queued, mints a fresh pair for alice carrying
 * a counter. AuthSessionTest routes the process-wide persister into a vector and drives time with
 * a ManualClock, so renewal timing is checked by advancing the clock and counting /token requests.
 */
#include "vorlix/api/auth.h"

#include <gtest/gtest.h>

#include <deque>

#include "api_test_support.h"
#include "vorlix/log.h"

namespace vorlix::api {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;
using testing::make_jwt;
using testing::TestPersister;

// The issuer put into every minted access token and into the fixture's config, so that minted
// tokens pass the issuer check; account keys are built as issuer|sub.
constexpr std::string_view kIssuer = "https://id.example.org/realms/x";

TEST(Jwt, DecodesClaimsWithoutCheckingTheSignature) {
  auto claims = decode_jwt_payload(make_jwt({{"sub", "alice"}}));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->find("sub")->as_string(), "alice");
  // The payload only has to decode as JSON: an array is accepted, the header segment is not read,
  // and a token of header and payload alone is enough.
  EXPECT_EQ(decode_jwt_payload("x." + base64url_encode("[1]")).value().kind(), json::Value::Kind::Array);

  struct Case {
    std::string token;
    std::string_view prefix;
  };
  // Each malformed token must fail with the Auth kind and a text beginning with its prefix: no
  // dot, a padding sign or a stray character in the payload, a payload that is not JSON, and JSON
  // with a duplicate key.
  const Case cases[] = {
      {"no-dot-at-all", "erreur d'authentification: JWT malformé"},
      {"h." + base64url_encode("{\"a\":1}") + "=.s", "erreur d'authentification: payload JWT illisible: "},
      {"h.eyJ!fQ.s", "erreur d'authentification: payload JWT illisible: "},
      {"h." + base64url_encode("not json") + ".s", "erreur d'authentification: claims JWT invalides: "},
      {"h." + base64url_encode(R"({"a":1,"a":2})") + ".s", "erreur d'authentification: claims JWT invalides: "},
  };
  for (const auto& c : cases) {
    auto decoded = decode_jwt_payload(c.token);
    ASSERT_FALSE(decoded) << c.token;
    EXPECT_EQ(decoded.error().kind(), ApiError::Kind::Auth);
    // Only the prefix is compared, because the decoder appends its own detail after the colon.
    EXPECT_TRUE(decoded.error().text().starts_with(c.prefix)) << decoded.error().text();
  }
}

TEST(TokenResponseReader, Rules) {
  // Unknown fields such as "x" are ignored, and a null refresh_token reads as absent.
  auto ok = TokenResponse::deserialize(R"({"access_token":"a","expires_in":3600,"refresh_token":null,"x":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->expires_in, 3600u);
  EXPECT_EQ(ok->refresh_token, std::nullopt);
  // Refused: no access_token; an expires_in that is negative, fractional, in exponent form or a
  // string; a null access_token; a duplicated key.
  for (std::string_view bad : {R"({"expires_in":1})", R"({"access_token":"a","expires_in":-1})",
                               R"({"access_token":"a","expires_in":1.5})", R"({"access_token":"a","expires_in":1e3})",
                               R"({"access_token":"a","expires_in":"60"})", R"({"access_token":null})",
                               R"({"access_token":"a","access_token":"b"})"}) {
    EXPECT_FALSE(TokenResponse::deserialize(bad)) << bad;
  }
}

// Both endpoints share `origin` and the /realms/x path, and only the web client id is set.
OidcConfig config_on(std::string_view origin) {
  OidcConfig c;
  c.authorization_endpoint = fmt::format("{}/realms/x/protocol/openid-connect/auth", origin);
  c.token_endpoint = fmt::format("{}/realms/x/protocol/openid-connect/token", origin);
  c.client_id = "web";
  return c;
}

TEST(OidcConfigChecks, DerivesAndRefuses) {
  const std::string origin = "https://id.example.org";
  OidcConfig derived = config_on(origin);
  // The check also fills in fields: with the /realms/x/protocol/openid-connect/ shape, the issuer
  // becomes the realm URL and a logout endpoint is derived beside the token endpoint.
  ASSERT_TRUE(validate_oidc_config(derived, "https://drive.example.org"));
  EXPECT_EQ(derived.issuer, origin + "/realms/x");
  EXPECT_EQ(derived.logout_endpoint, origin + "/realms/x/protocol/openid-connect/logout");

  OidcConfig plain = config_on(origin);
  plain.token_endpoint = origin + "/oauth/token";
  ASSERT_TRUE(validate_oidc_config(plain, "https://drive.example.org"));
  // Without that path shape, the issuer falls back to the token endpoint itself and no logout
  // endpoint is derived.
  EXPECT_EQ(plain.issuer, origin + "/oauth/token");
  EXPECT_EQ(plain.logout_endpoint, std::nullopt);

  struct Case {
    std::string_view what;
    std::function<void(OidcConfig&)> change;
    std::string_view server;
    std::string_view error;  // empty: accepted
  };
  const std::string refused = "adresse refusée : HTTPS sans identifiants requis (HTTP seulement sur le loopback local)";
  // Each case edits a fresh config and checks it against a server address; an empty error means
  // accepted. An explicit :443 is the same origin; another host or port is refused; plain HTTP
  // endpoints pass only with a loopback HTTP server; the API base may lie elsewhere but carry no
  // query; an explicitly empty desktop id is refused even beside a web id.
  const Case cases[] = {
      {"explicit default port", [](OidcConfig& c) { c.token_endpoint = "https://id.example.org:443/t"; }, "https://d.example", ""},
      {"other host", [](OidcConfig& c) { c.token_endpoint = "https://other.example.org/t"; }, "https://d.example",
       "les endpoints OIDC doivent partager la même origine"},
      {"other port", [](OidcConfig& c) { c.token_endpoint = "https://id.example.org:8443/t"; }, "https://d.example",
       "les endpoints OIDC doivent partager la même origine"},
      {"http endpoint, https server",
       [](OidcConfig& c) {
         c.authorization_endpoint = "http://localhost/a";
         c.token_endpoint = "http://localhost/t";
       },
       "https://d.example", refused},
      {"http endpoints, http loopback server",
       [](OidcConfig& c) {
         c.authorization_endpoint = "http://localhost/a";
         c.token_endpoint = "http://localhost/t";
       },
       "http://127.0.0.1:8787", ""},
      {"userinfo elsewhere", [](OidcConfig& c) { c.userinfo_endpoint = "https://other.example.org/u"; },
       "https://d.example", "origine OIDC incohérente"},
      {"issuer elsewhere", [](OidcConfig& c) { c.issuer = "https://other.example.org/realms/x"; }, "https://d.example",
       "origine OIDC incohérente"},
      {"logout elsewhere", [](OidcConfig& c) { c.logout_endpoint = "https://other.example.org/l"; }, "https://d.example",
       "origine OIDC incohérente"},
      {"api base elsewhere", [](OidcConfig& c) { c.api_base_url = "https://api.example.net"; }, "https://d.example", ""},
      {"api base with query", [](OidcConfig& c) { c.api_base_url = "https://api.example.net/?"; }, "https://d.example",
       refused},
      {"empty desktop client id", [](OidcConfig& c) { c.desktop_client_id = ""; }, "https://d.example",
       "client OIDC absent"},
      {"desktop client id only",
       [](OidcConfig& c) {
         c.client_id = "";
         c.desktop_client_id = "desktop";
       },
       "https://d.example", ""},
      {"bad server", [](OidcConfig&) {}, "http://d.example", refused},
  };
  for (const auto& c : cases) {
    OidcConfig config = config_on(origin);
    c.change(config);
    auto checked = validate_oidc_config(config, c.server);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is when `checked`
      // holds an error, so error() is valid there.
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().text(), fmt::format("erreur d'authentification: {}", c.error)) << c.what;
    }
  }
}

// A token endpoint answering canned replies (else a fresh token pair for "alice").
class TokenEndpoint {
 public:
  // A reply is an HTTP status and a raw body, so malformed JSON can be served as well.
  struct Reply {
    int status;
    std::string body;
  };

  // The handler pauses before taking the lock, so concurrent requests wait out the delay side by
  // side; pause returns early once the server is stopping, so teardown does not wait it out.
  TokenEndpoint() {
    server.http.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      server.pause(delay);
      std::lock_guard lock(mu);
      last_body = req.body;
      // Queued replies are consumed in order, one per request; with none queued, the answer is a
      // fresh alice token valid 3600 s.
      Reply reply = replies.empty() ? fresh("alice", 3600) : replies.front();
      if (!replies.empty()) replies.pop_front();
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    server.start();
  }
  Reply fresh(std::string_view sub, std::optional<int> expires_in, std::optional<std::string> refresh = std::nullopt) {
    // `issued` is incremented before use, so the first pair minted carries n=1 and "refresh-1";
    // the n claim makes every access token distinct.
    nlohmann::json body = {{"access_token", make_jwt({{"sub", sub}, {"iss", kIssuer}, {"n", ++issued}})}};
    if (expires_in) body["expires_in"] = *expires_in;
    // An explicit refresh value wins; otherwise the name is built from the same counter as the
    // access token.
    body["refresh_token"] = refresh ? *refresh : fmt::format("refresh-{}", issued);
    return {200, body.dump()};
  }
  void queue(Reply reply) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(reply));
  }
  // Points both endpoints at the loopback server and sets a desktop client id, which renewal
  // bodies send as client_id.
  OidcConfig config() const {
    OidcConfig c;
    c.authorization_endpoint = server.url("/auth");
    c.token_endpoint = server.url("/token");
    c.client_id = "web";
    c.desktop_client_id = "desktop";
    c.issuer = std::string(kIssuer);
    return c;
  }

  LocalServer server;
  std::chrono::milliseconds delay{0};
  std::mutex mu;
  std::deque<Reply> replies;
  int issued = 0;
  std::string last_body;
};

class AuthSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records every key and token pair and answers persist_error when set; TearDown clears the
    // forwarder so later tests fall back to the default.
    TestPersister::set([this](const std::string& key, const std::string& token) -> std::expected<void, std::string> {
      std::lock_guard lock(mu);
      persisted.emplace_back(key, token);
      if (persist_error) return std::unexpected(*persist_error);
      return {};
    });
  }
  void TearDown() override { TestPersister::clear(); }

  // Signs the session in with a first reply, as the browser sign-in would.
  void sign_in(std::optional<int> expires_in = 3600) {
    session.set_account_key(fmt::format("{}|alice", kIssuer));
    // Minted through fresh() without any request, so this pair is n=1 with "refresh-1" while
    // renewals() still counts zero.
    auto reply = TokenResponse::deserialize(endpoint.fresh("alice", expires_in).body).value();
    ASSERT_TRUE(accept_refreshed_session(session, reply));
    // Emptied so that tests see only what later renewals store.
    persisted.clear();
  }
  // Counts every request seen on /token, whether it succeeded or failed.
  std::size_t renewals() const { return endpoint.server.count("/token"); }

  TokenEndpoint endpoint;
  ManualClock clock;
  // Declared after endpoint and clock, so both exist when the session is built from them.
  AuthSession session{endpoint.config(), build_http_client(), clock};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> persisted;
  std::optional<std::string> persist_error;
};

// With no tokens, every call fails as SessionExpired and no request reaches the server.
TEST_F(AuthSessionTest, WithoutTokensEveryCallIsSessionExpired) {
  EXPECT_FALSE(session.is_signed_in());
  EXPECT_EQ(session.fresh_access_token().error().kind(), ApiError::Kind::SessionExpired);
  EXPECT_EQ(session.force_refresh().error().kind(), ApiError::Kind::SessionExpired);
  EXPECT_EQ(session.account_key().error().kind(), ApiError::Kind::SessionExpired);
  EXPECT_EQ(renewals(), 0u);
}

TEST_F(AuthSessionTest, RenewsSixtySecondsBeforeExpiry) {
  sign_in(3600);
  const std::string first = session.fresh_access_token().value();
  // 3600 - 3539 leaves 61 s, one more than the 60 s margin, so the cached token is returned.
  clock.advance(3539s);  // 61 s left
  EXPECT_EQ(session.fresh_access_token().value(), first);
  EXPECT_EQ(renewals(), 0u);
  // At exactly 60 s left the token is renewed: the boundary is inclusive.
  clock.advance(1s);  // exactly 60 s left
  EXPECT_NE(session.fresh_access_token().value(), first);
  EXPECT_EQ(renewals(), 1u);
  // The body is form-encoded with the desktop client id and the first refresh token, and no
  // Authorization header is sent.
  EXPECT_EQ(endpoint.last_body, "grant_type=refresh_token&client_id=desktop&refresh_token=refresh-1");
  EXPECT_EQ(endpoint.server.seen().back().headers.count("Authorization"), 0u);
}

TEST_F(AuthSessionTest, MarginIsHalfTheLifetimeForShortTokens) {
  // The lifetime defaults to 60 s and the margin to half of it, 30 s: after 29 s, 31 s remain and
  // the token is kept; after 30 s it is renewed.
  sign_in(std::nullopt);  // no expires_in: 60 s
  const std::string first = session.fresh_access_token().value();
  clock.advance(29s);
  EXPECT_EQ(session.fresh_access_token().value(), first);
  EXPECT_EQ(renewals(), 0u);
  clock.advance(1s);
  EXPECT_NE(session.fresh_access_token().value(), first);
  EXPECT_EQ(renewals(), 1u);
}

TEST_F(AuthSessionTest, LifetimeIsCappedAtOneDayAndZeroRenewsEveryTime) {
  // 1,000,000 s is capped at 86,400 s, both as the lifetime and in the expiry counted from the
  // clock.
  sign_in(1'000'000);
  EXPECT_EQ(session.tokens()->lifetime, 86'400s);
  EXPECT_EQ(session.tokens()->expires_at, clock.steady_now() + 86'400s);
  // A zero lifetime is always inside the margin, so each call renews: the queued zero-lifetime
  // reply serves the first, the default reply the second.
  sign_in(0);
  endpoint.queue(endpoint.fresh("alice", 0));
  ASSERT_TRUE(session.fresh_access_token());
  ASSERT_TRUE(session.fresh_access_token());
  EXPECT_EQ(renewals(), 2u);
}

TEST_F(AuthSessionTest, SixteenThreadsRenewOnce) {
  sign_in(3600);
  // 10 s left, inside the margin; the 100 ms delay keeps the first renewal in flight while the
  // other fifteen threads arrive.
  clock.advance(3590s);
  endpoint.delay = 100ms;
  std::vector<std::thread> threads;
  std::mutex seen_mu;
  std::set<std::string> tokens;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto token = session.fresh_access_token();
      std::lock_guard lock(seen_mu);
      tokens.insert(token.value_or("error"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(renewals(), 1u);
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens.count("error"), 0u);
  // Sign-in and the single renewal are the only two changes counted.
  EXPECT_EQ(session.generation(), 2u);
}

TEST_F(AuthSessionTest, ForcedRenewalSkipsWhenAnotherCallerRenewed) {
  sign_in();
  // Holding the refresh lock in the test makes force_refresh queue behind it.
  std::unique_lock held(session.refresh_lock());
  std::thread waiter([&] { EXPECT_TRUE(session.force_refresh()); });
  // The sleep only makes it likely that the waiter has read the generation; it is timing, not a
  // handshake.
  std::this_thread::sleep_for(50ms);  // the waiter has read the generation and queues on the lock
  // Installed while the lock is held, this raises the generation, so the waiter, once it gets the
  // lock, counts the renewal as done and returns success without a request.
  ASSERT_TRUE(accept_refreshed_session(session, TokenResponse::deserialize(endpoint.fresh("alice", 3600).body).value()));
  held.unlock();
  waiter.join();
  EXPECT_EQ(renewals(), 0u);
  // With nothing changed in between, a forced renewal does reach the server.
  ASSERT_TRUE(session.force_refresh());
  EXPECT_EQ(renewals(), 1u);
}

TEST_F(AuthSessionTest, RefusedRefreshTokenEndsTheSessionOtherFailuresKeepIt) {
  struct Case {
    TokenEndpoint::Reply reply;
    ApiError::Kind kind;
    std::string_view text;
    bool signed_in_after;
  };
  // invalid_grant and 401 end the session as SessionExpired; another 400 is Rejected with the
  // server's code as text; a 503 keeps the session and quotes status and body. Every case logs the
  // refused status.
  const Case cases[] = {
      {{400, R"({"error":"invalid_grant"})"}, ApiError::Kind::SessionExpired, "session expirée, reconnexion requise", false},
      {{401, ""}, ApiError::Kind::SessionExpired, "session expirée, reconnexion requise", false},
      {{400, R"({"error":"invalid_request"})"}, ApiError::Kind::Rejected, "invalid_request", true},
      {{503, "busy"}, ApiError::Kind::UnexpectedStatus, "réponse inattendue du serveur (503): busy", true},
  };
  for (const auto& c : cases) {
    // Signing in again for each case restores a session that the previous case may have ended.
    sign_in();
    endpoint.queue(c.reply);
    LogCapture logs;
    auto renewed = session.force_refresh();
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().kind(), c.kind) << c.reply.body;
    EXPECT_EQ(renewed.error().text(), c.text);
    EXPECT_EQ(session.is_signed_in(), c.signed_in_after) << c.reply.body;
    EXPECT_NE(logs.joined().find(fmt::format("refresh refusé ({})", c.reply.status)), std::string::npos);
  }
}

TEST_F(AuthSessionTest, UnreadableReplyNeverQuotesTokens) {
  sign_in();
  LogCapture logs;
  // Each body carries marker strings in its token fields; neither the error text nor the log may
  // quote them, nor any "refresh-" value.
  for (std::string_view body :
       {R"({"access_token":12345,"refresh_token":"SECRET-R1"})", R"({"refresh_token":"SECRET-R2","expires_in":-1})",
        R"({"access_token":"SECRET-A3","expires_in":"SECRET-E3"})", R"({"access_token":"SECRET-A4",)"}) {
    endpoint.queue({200, std::string(body)});
    auto renewed = session.force_refresh();
    ASSERT_FALSE(renewed);
    EXPECT_TRUE(renewed.error().text().starts_with("erreur d'authentification: réponse refresh invalide: "))
        << renewed.error().text();
    EXPECT_EQ(renewed.error().text().find("SECRET"), std::string::npos) << renewed.error().text();
  }
  // Unreadable replies leave the session signed in.
  EXPECT_TRUE(session.is_signed_in());
  EXPECT_EQ(logs.joined().find("SECRET"), std::string::npos);
  EXPECT_EQ(logs.joined().find("refresh-"), std::string::npos);
}

TEST_F(AuthSessionTest, RenewalWithoutOrWithEmptyRefreshTokenKeepsAndPersistsTheCurrentOne) {
  sign_in();
  // An absent and an empty refresh_token both keep "refresh-1" and store it again, once per
  // renewal, under the account key.
  for (std::optional<std::string> refresh : {std::optional<std::string>(), std::optional<std::string>("")}) {
    nlohmann::json body = {{"access_token", make_jwt({{"sub", "alice"}})}, {"expires_in", 3600}};
    if (refresh) body["refresh_token"] = *refresh;
    endpoint.queue({200, body.dump()});
    ASSERT_TRUE(session.force_refresh());
    EXPECT_EQ(session.tokens()->refresh_token, "refresh-1");
  }
  ASSERT_EQ(persisted.size(), 2u);
  EXPECT_EQ(persisted[0], std::pair(fmt::format("{}|alice", kIssuer), std::string("refresh-1")));
}

TEST_F(AuthSessionTest, RefusesTokensOfAnotherIssuerOrAccount) {
  sign_in();
  const auto before = session.tokens()->access_token;
  // The issuer is checked first, then the sub against the account key, and an empty sub is refused
  // as a missing identity; none of the three replaces the tokens or stores anything.
  endpoint.queue({200, nlohmann::json{{"access_token", make_jwt({{"sub", "alice"}, {"iss", "https://evil.example"}})},
                                      {"refresh_token", "r"}}
                           .dump()});
  EXPECT_EQ(session.force_refresh().error().text(), "erreur d'authentification: émetteur du jeton inattendu");
  endpoint.queue(endpoint.fresh("bob", 3600));
  EXPECT_EQ(session.force_refresh().error().text(),
            "erreur d'authentification: la session renouvelée appartient à un autre compte");
  endpoint.queue({200, nlohmann::json{{"access_token", make_jwt({{"sub", ""}})}}.dump()});
  EXPECT_EQ(session.force_refresh().error().text(), "erreur d'authentification: identité OIDC absente");
  EXPECT_EQ(session.tokens()->access_token, before);
  EXPECT_TRUE(persisted.empty());

  // A key built with the token endpoint names the same account; a key without '|' is not compared.
  session.set_account_key(endpoint.config().token_endpoint + "|alice");
  // A key whose issuer part is the token endpoint names the same account, so the default alice
  // reply renews.
  EXPECT_TRUE(session.force_refresh());
  // A key without '|' is not compared, so bob's tokens are accepted and the key is rebuilt as
  // issuer|bob.
  session.set_account_key("legacy");
  endpoint.queue(endpoint.fresh("bob", 3600));
  EXPECT_TRUE(session.force_refresh());
  EXPECT_EQ(session.account_key().value(), fmt::format("{}|bob", kIssuer));
}

TEST_F(AuthSessionTest, PersisterFailureIsReportedOnceAndTheNewTokensStay) {
  sign_in();
  // Set after sign_in, so that only the renewal's store fails.
  persist_error = "aucune entrée pour ce compte";
  LogCapture logs;
  auto renewed = session.force_refresh();
  ASSERT_FALSE(renewed);
  // The failure is Other with a fixed text, the persister's own text goes only to the log, and the
  // new tokens stay in use: the next call makes no request.
  EXPECT_EQ(renewed.error().kind(), ApiError::Kind::Other);
  EXPECT_EQ(renewed.error().text(), "Impossible d'enregistrer la session dans le trousseau de cet appareil.");
  EXPECT_NE(logs.joined().find("échec écriture trousseau: aucune entrée pour ce compte"), std::string::npos);
  EXPECT_EQ(logs.joined().find("refresh-"), std::string::npos);
  const auto token = session.tokens()->access_token;
  EXPECT_EQ(session.fresh_access_token().value(), token);
  EXPECT_EQ(renewals(), 1u);
}

TEST_F(AuthSessionTest, NothingIsPersistedWithoutKeyOrRefreshToken) {
  // With no account key set, nothing is stored; the first store comes after the key is set, with
  // the refresh token kept from this reply.
  ASSERT_TRUE(accept_refreshed_session(session, TokenResponse::deserialize(endpoint.fresh("alice", 60).body).value()));
  session.set_account_key("legacy-alice");
  ASSERT_TRUE(accept_refreshed_session(
      session, TokenResponse::deserialize(nlohmann::json{{"access_token", make_jwt({{"sub", "alice"}})}}.dump()).value()));
  EXPECT_EQ(persisted.size(), 1u);  // the second kept the first's refresh token and stored it again
  // Taking both leaves neither a key nor a refresh token to keep, so the third reply stores
  // nothing.
  session.take_tokens();
  session.take_account_key();
  ASSERT_TRUE(accept_refreshed_session(
      session, TokenResponse::deserialize(nlohmann::json{{"access_token", make_jwt({{"sub", "alice"}})}}.dump()).value()));
  EXPECT_EQ(persisted.size(), 1u);
}

TEST_F(AuthSessionTest, RestoreRenewsFromTheStoredRefreshToken) {
  const std::string key = fmt::format("{}|alice", kIssuer);
  // restore renews at once from the stored refresh token and stores the newly received one under
  // the same key.
  ASSERT_TRUE(session.restore(key, "stored-refresh"));
  EXPECT_TRUE(session.is_signed_in());
  EXPECT_EQ(endpoint.last_body, "grant_type=refresh_token&client_id=desktop&refresh_token=stored-refresh");
  EXPECT_EQ(session.account_key().value(), key);
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].first, key);
  EXPECT_EQ(persisted[0].second, session.tokens()->refresh_token);

  // A second session restoring alice's key but receiving bob's tokens is refused for the account
  // mismatch.
  AuthSession other{endpoint.config(), build_http_client(), clock};
  endpoint.queue(endpoint.fresh("bob", 3600));
  EXPECT_EQ(other.restore(key, "stored").error().text(),
            "erreur d'authentification: la session renouvelée appartient à un autre compte");
}

}  // namespace
}  // namespace vorlix::api
