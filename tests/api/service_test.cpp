// The API client against the local drive service over loopback.
#include <gtest/gtest.h>

#include <ranges>
#include <thread>

#include "api_test_support.h"
#include "vorlix/api/client.h"
#include "vorlix/api/drive_ops.h"
#include "vorlix/api/signin.h"
#include "vorlix/drive_service/service.h"
#include "vorlix/log.h"

namespace vorlix::api {
namespace {

using namespace std::chrono_literals;
namespace ds = vorlix::drive_service;
using testing::LocalServer;
using testing::TestPersister;

// Request paths that the fault injector and the request counter match on. Renewals are counted as
// POSTs to kToken, revocations as POSTs to kLogout.
constexpr std::string_view kQuota = "/api/v1/drive/quota/";
constexpr std::string_view kFeed = "/api/v1/drive/sync/";
constexpr std::string_view kToken = "/oidc/protocol/openid-connect/token";
constexpr std::string_view kLogout = "/oidc/protocol/openid-connect/logout";

// A canned reply (or misbehaviour) for the next `count` requests to `path`.
ds::Fault fault(ds::Fault::Kind kind, std::string method, std::string_view path, int status, std::string body = "",
                int count = 1) {
  ds::Fault f;
  f.kind = kind;
  f.method = std::move(method);
  f.path = std::string(path);
  f.status = status;
  f.body = std::move(body);
  f.count = count;
  return f;
}
// Shorthand for a Status fault: the service answers the next count requests to path with this
// status and body instead of handling them.
ds::Fault reply(std::string method, std::string_view path, int status, std::string body = "", int count = 1) {
  return fault(ds::Fault::Kind::Status, std::move(method), path, status, std::move(body), count);
}
// A quota reply of the given size, used to probe the 4194304-byte limit through the API client.
ds::Fault oversized(std::uint64_t bytes) {
  ds::Fault f = fault(ds::Fault::Kind::Oversized, "GET", kQuota, 200);
  f.oversized_bytes = bytes;
  return f;
}

// Two users, and one organisation "acme" that only alice belongs to. SpacesAndMemberships expects
// exactly that one membership for alice.
ds::Options service_options() {
  ds::Options o;
  o.users = {{"alice", "alice@example.org", "Alice A.", "alice"}, {"bob", "bob@example.org", "Bob", "bob"}};
  o.organisations = {{"acme", "Acme", {"alice"}}};
  return o;
}

class DriveServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Persisted tokens go to an in-memory list guarded by mu, so tests can check which refresh
    // token was stored under which account key. TearDown clears the persister so it never outlives
    // the fixture.
    ASSERT_TRUE(service.start());
    TestPersister::set([this](const std::string& key, const std::string& token) -> std::expected<void, std::string> {
      std::lock_guard lock(mu);
      persisted.emplace_back(key, token);
      return {};
    });
  }
  void TearDown() override { TestPersister::clear(); }

  // A session signed in as `user` without a browser, and its client.
  ApiClient sign_in(const std::string& user = "alice") {
    auto discovered = discover_oidc_config(build_http_client(), service.base_url());
    EXPECT_TRUE(discovered) << discovered.error().text();
    auto session = *discovered;
    // Kept on the fixture so the session outlives this call.
    session_clock_session = session;
    // Tokens issued by the service replace the browser step. begin_session then records them,
    // which is where the persister receives the refresh token.
    auto tokens = service.issue_tokens(user).value();
    auto identity = begin_session(*session, TokenResponse{tokens.access_token, std::uint64_t(tokens.expires_in),
                                                          tokens.refresh_token});
    EXPECT_TRUE(identity) << identity.error().text();
    // The client holds the same session, so a renewal it makes updates the tokens that api.auth()
    // returns.
    return ApiClient(build_http_client(), service.base_url(), session);
  }

  // alice's own space: an empty first field and her user id. The acme space is written the other
  // way round, {"acme", ""}.
  ds::SpaceRef personal() const { return {"", "alice"}; }

  ds::Service service{service_options()};
  std::shared_ptr<AuthSession> session_clock_session;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> persisted;
};

TEST_F(DriveServiceTest, DiscoveryReadsAndChecksTheConfiguration) {
  LogCapture logs;
  // Trailing slashes on the base URL are tolerated: the token endpoint is still the base followed
  // by a single path.
  auto session = discover_oidc_config(build_http_client(), service.base_url() + "//");
  ASSERT_TRUE(session) << session.error().text();
  const OidcConfig& config = (*session)->config();
  EXPECT_EQ(config.token_endpoint, service.base_url() + std::string(kToken));
  // When the server names a desktop client id, that is the one in effect; the log line records the
  // choice.
  EXPECT_EQ(config.effective_client_id(), config.desktop_client_id.value());
  // A freshly discovered session is signed out, at generation 0.
  EXPECT_FALSE((*session)->is_signed_in());
  EXPECT_EQ((*session)->generation(), 0u);
  EXPECT_NE(logs.joined().find("client OIDC utilisé: " + config.effective_client_id() + " (desktop_client_id serveur: "),
            std::string::npos);

  // A second server gives each way discovery can fail. 404 means no instance at the address. An
  // HTML body, or JSON with trailing text, means the address does not look like one. A 500 stays
  // UnexpectedStatus.
  LocalServer other;
  other.http.Get("/none/api/v1/auth/config/", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  other.http.Get("/html/api/v1/auth/config/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html></html>", "text/html");
  });
  other.http.Get("/trailing/api/v1/auth/config/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"authorization_endpoint":"a","token_endpoint":"t","client_id":"c"} x)", "application/json");
  });
  other.http.Get("/boom/api/v1/auth/config/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("boom", "text/plain");
  });
  other.start();
  auto not_found = discover_oidc_config(build_http_client(), other.url("/none/"));
  EXPECT_EQ(not_found.error().text(),
            fmt::format("erreur d'authentification: aucune instance Vórlix à cette adresse ({}) — vérifiez l'URL de "
                        "votre espace (ex.: https://mon-espace.example.org)",
                        other.url("/none/")));
  for (std::string_view path : {"/html", "/trailing"}) {
    auto unreadable = discover_oidc_config(build_http_client(), other.url(std::string(path)));
    EXPECT_EQ(unreadable.error().text(),
              fmt::format("erreur d'authentification: réponse inattendue de {}/api/v1/auth/config/ — cette adresse ne "
                          "semble pas être une instance Vórlix",
                          other.url(std::string(path))));
  }
  EXPECT_EQ(discover_oidc_config(build_http_client(), other.url("/boom")).error().kind(),
            ApiError::Kind::UnexpectedStatus);
  // Plain HTTP is refused for a non-loopback host.
  EXPECT_EQ(discover_oidc_config(build_http_client(), "http://drive.example.org").error().text(),
            "erreur d'authentification: adresse refusée : HTTPS sans identifiants requis (HTTP seulement sur le "
            "loopback local)");
}

TEST_F(DriveServiceTest, BrowserSignInFromAuthorisationToSession) {
  auto session = discover_oidc_config(build_http_client(), service.base_url()).value();
  // PKCE inputs: a 64-character verifier and a 32-character state, both URL-safe.
  const std::string verifier = random_url_safe_token(64);
  const std::string state = random_url_safe_token(32);
  const std::string redirect = "http://127.0.0.1:5050/callback";
  auto url = authorization_url(*session, redirect, state, pkce_challenge(verifier)).value();

  // The browser: the service approves at once and redirects to the loopback listener.
  httplib::Client browser(service.base_url());
  browser.set_url_encode(false);  // the URL is already encoded
  auto answer = browser.Get(url.substr(service.base_url().size()));
  ASSERT_TRUE(answer);
  // The service approves at once, so the answer must be a redirect whose Location query carries
  // the code and the state.
  ASSERT_EQ(answer->status / 100, 3) << answer->body;
  auto location = parse_url(answer->get_header_value("Location")).value();
  std::string code;
  // Splits the Location query on '&' to pull out code and state; state must come back exactly as
  // sent.
  for (auto pair : std::views::split(location.query.value_or(""), '&')) {
    std::string_view p(pair.begin(), pair.end());
    if (p.starts_with("code=")) code = std::string(p.substr(5));
    if (p.starts_with("state=")) {
      EXPECT_EQ(p.substr(6), state);
    }
  }
  ASSERT_FALSE(code.empty());

  // A wrong verifier is refused as an Auth error. This attempt may spend the code, which is why
  // the retry below asks for a new one.
  EXPECT_EQ(exchange_code(*session, code, redirect, "wrong-verifier-" + verifier).error().kind(), ApiError::Kind::Auth);
  auto reply = exchange_code(*session, code, redirect, verifier);
  if (!reply) {
    // A code is single-use at some services: ask for another one.
    answer = browser.Get(url.substr(service.base_url().size()));
    location = parse_url(answer->get_header_value("Location")).value();
    code = location.query->substr(location.query->find("code=") + 5);
    code = code.substr(0, code.find('&'));
    reply = exchange_code(*session, code, redirect, verifier);
  }
  ASSERT_TRUE(reply) << reply.error().text();
  auto identity = begin_session(*session, *reply);
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(identity->subject, "alice");
  // The account key joins the issuer and the subject with '|'.
  EXPECT_EQ(identity->account_key, session->config().issuer.value() + "|alice");
  EXPECT_EQ(identity->email, "alice@example.org");
  EXPECT_EQ(identity->display_name, "Alice A.");
  EXPECT_TRUE(session->is_signed_in());
  // Exactly one pair was persisted: the account key and the refresh token from this exchange.
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0], std::pair(identity->account_key, *reply->refresh_token));

  // A made-up code is refused, and the text gives the 400 status.
  auto refused = exchange_code(*session, "not-a-code", redirect, verifier);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("erreur d'authentification: échange de code refusé (400): "))
      << refused.error().text();
}

TEST_F(DriveServiceTest, BeginSessionRefusals) {
  auto session = discover_oidc_config(build_http_client(), service.base_url()).value();
  auto tokens = service.issue_tokens().value();
  // A missing refresh token and an empty one are refused with the same text.
  for (std::optional<std::string> refresh : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto refused = begin_session(*session, TokenResponse{tokens.access_token, 60, refresh});
    EXPECT_EQ(refused.error().text(), "erreur d'authentification: pas de refresh_token (scope offline_access ?)");
  }
  // A token with no sub claim is refused, and the session stays signed out.
  auto anonymous = begin_session(*session, TokenResponse{testing::make_jwt({{"name", "x"}}), 60, "r"});
  EXPECT_EQ(anonymous.error().text(), "erreur d'authentification: identité OIDC absente");
  EXPECT_FALSE(session->is_signed_in());

  // "name" that is not a string gives no display name, even with preferred_username.
  auto identity = begin_session(*session, TokenResponse{testing::make_jwt({{"sub", "s"}, {"name", 5}, {"preferred_username", "p"}}), 60, "r"});
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->display_name, std::nullopt);
  EXPECT_EQ(identity->email, std::nullopt);
  session->take_account_key();
  identity = begin_session(*session, TokenResponse{testing::make_jwt({{"sub", "s"}, {"preferred_username", "p"}}), 60, "r"});
  // preferred_username becomes the display name only when name is absent; the previous case shows
  // a non-string name blocks it.
  EXPECT_EQ(identity->display_name, "p");
}

TEST_F(DriveServiceTest, RetriesOnceAfter401) {
  ApiClient api = sign_in();
  const std::size_t renewals = service.request_count("POST", std::string(kToken));
  {
    LogCapture logs;
    // A single 401 causes one renewal and one retry that succeeds. The log shows attempt 0 and no
    // attempt 1.
    service.inject(reply("GET", kQuota, 401));
    auto quota = api.quota();
    ASSERT_TRUE(quota) << quota.error().text();
    EXPECT_EQ(service.request_count("POST", std::string(kToken)), renewals + 1);
    EXPECT_NE(logs.joined().find("401 sur /api/v1/drive/quota/ (tentative 0)"), std::string::npos);
    EXPECT_EQ(logs.joined().find("tentative 1"), std::string::npos);
  }
  {
    LogCapture logs;
    // Two 401s: the retry fails as well and the call ends as SessionExpired. Both attempts are
    // logged, and there is one more renewal (renewals + 2 counts both blocks).
    service.inject(reply("GET", kQuota, 401, "", 2));
    auto quota = api.quota();
    ASSERT_FALSE(quota);
    EXPECT_EQ(quota.error().kind(), ApiError::Kind::SessionExpired);
    EXPECT_EQ(service.request_count("POST", std::string(kToken)), renewals + 2);
    EXPECT_NE(logs.joined().find("401 sur /api/v1/drive/quota/ (tentative 0)"), std::string::npos);
    EXPECT_NE(logs.joined().find("401 sur /api/v1/drive/quota/ (tentative 1)"), std::string::npos);
  }
  // The service stopped accepting every access token: one renewal brings the session back.
  service.expire_access_tokens();
  EXPECT_TRUE(api.quota());
  // A refused refresh token ends the session.
  service.expire_access_tokens();
  // With the refresh token revoked, the renewal fails, the call reports SessionExpired and the
  // session is left signed out.
  service.revoke_refresh_token(api.auth()->tokens()->refresh_token);
  EXPECT_EQ(api.quota().error().kind(), ApiError::Kind::SessionExpired);
  EXPECT_FALSE(api.auth()->is_signed_in());
}

TEST_F(DriveServiceTest, SixteenThreadsWithAnExpiringTokenRenewOnce) {
  ManualClock clock;
  auto discovered = discover_oidc_config(build_http_client(), service.base_url()).value();
  // Built on a ManualClock so the test can move time forward without waiting.
  auto session = std::make_shared<AuthSession>(discovered->config(), build_http_client(), clock);
  auto tokens = service.issue_tokens().value();
  ASSERT_TRUE(begin_session(*session, TokenResponse{tokens.access_token, 3600, tokens.refresh_token}));
  ApiClient api(build_http_client(), service.base_url(), session);
  // 3541 s into a 3600 s token leaves 59 s, close enough to expiry that preparing a request renews
  // the token.
  clock.advance(3541s);
  const std::size_t before = service.request_count("POST", std::string(kToken));
  // Each thread prepares an authorised request: that is where the token is checked and renewed.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] { ok += api.authorized_request(ClientKind::General, Method::Get, kQuota).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 16);
  // Sixteen concurrent requests need only one token request, and all of them get a usable token.
  EXPECT_EQ(service.request_count("POST", std::string(kToken)), before + 1);
  EXPECT_TRUE(api.quota());  // the renewed token is accepted
}

TEST_F(DriveServiceTest, JsonRequestReplies) {
  ApiClient api = sign_in();
  struct Case {
    ds::Fault fault;
    std::string_view text;  // of the error; empty: success
  };
  auto status = [](int code, std::string body) {
    return reply("GET", kQuota, code, std::move(body));
  };
  // Duplicate or missing members and a float give "quota invalide:" followed by the reader's text.
  // 429, 503, an oversized body and a body that is not UTF-8 give the HTTP layer's texts, the last
  // even on a 404.
  const Case cases[] = {
      {status(200, R"({"used_bytes":1,"used_bytes":2,"max_bytes":3})"), "quota invalide: duplicate field `used_bytes`"},
      {status(200, R"({"used_bytes":1})"), "quota invalide: missing field `max_bytes`"},
      {status(200, R"({"used_bytes":1.0,"max_bytes":3})"), "quota invalide: invalid type: floating point"},
      {status(429, ""), "limite de requêtes atteinte"},
      {status(503, "busy"), "réponse inattendue du serveur (503): busy"},
      {oversized(4'194'305),
       "réponse serveur trop volumineuse"},
      {fault(ds::Fault::Kind::NonUtf8, "GET", kQuota, 200),
       "réponse serveur non UTF-8"},
      {fault(ds::Fault::Kind::NonUtf8, "GET", kQuota, 404),
       "réponse serveur non UTF-8"},
  };
  for (const auto& c : cases) {
    service.inject(c.fault);
    auto quota = api.quota();
    ASSERT_FALSE(quota) << c.text;
    EXPECT_TRUE(quota.error().text().starts_with(c.text)) << quota.error().text();
  }
  // 4194304 bytes is within the limit, so the read must not fail on size. The filler may still
  // fail as JSON, which the test allows.
  service.inject(oversized(4'194'304));
  auto exact = api.get_json(kQuota);
  EXPECT_TRUE(exact || exact.error().text().starts_with("JSON invalide")) << exact.error().text();

  // With every injected fault used up, the service's own reply reads and max_bytes matches its
  // configured quota.
  auto quota = api.quota();
  ASSERT_TRUE(quota) << quota.error().text();
  EXPECT_EQ(quota->max_bytes, service.options().quota_bytes);
}

TEST_F(DriveServiceTest, DriveOperationsAndTheFeed) {
  ApiClient api = sign_in();
  auto docs = create_folder(api, "Docs", std::nullopt);
  ASSERT_TRUE(docs) << docs.error().text();
  // The created folder carries the updated_at the service stored.
  EXPECT_EQ(docs->updated_at, service.item(personal(), docs->id)->updated_at);
  auto sub = create_folder(api, "Sous-dossier é", docs->id);
  ASSERT_TRUE(sub);
  // The file is created directly in the service; the operations under test only rename, move and
  // trash it.
  auto file = service.create_file(personal(), docs->id, "a.txt", "hello").value();

  ASSERT_TRUE(rename_folder(api, sub->id, "Renommé"));
  // Moving to nullopt puts the folder at the root.
  ASSERT_TRUE(move_folder(api, sub->id, std::nullopt));
  ASSERT_TRUE(rename_file(api, file.id, "b.txt"));
  ASSERT_TRUE(move_file(api, file.id, sub->id));
  EXPECT_EQ(service.item(personal(), sub->id)->parent_id, std::nullopt);
  EXPECT_EQ(service.item(personal(), file.id)->parent_id, sub->id);
  // A lookup by path confirms the folder rename and the file move together.
  EXPECT_EQ(service.find(personal(), "Renommé/b.txt")->id, file.id);
  ASSERT_TRUE(move_file(api, file.id, std::nullopt));
  EXPECT_EQ(service.item(personal(), file.id)->parent_id, std::nullopt);

  ASSERT_TRUE(trash_file(api, file.id));
  // A well-formed UUID that names nothing gives Rejected with status 404.
  auto again = trash_file(api, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ApiError::Kind::Rejected);
  EXPECT_EQ(again.error().status(), 404);
  ASSERT_TRUE(trash_folder(api, docs->id));

  // An id with a slash names nothing (its request target is checked below).
  EXPECT_FALSE(trash_folder(api, sub->id + "/move"));
  // sub was moved to the root earlier, so trashing docs did not reach it, and neither did the
  // request with the slashed id.
  EXPECT_EQ(service.item(personal(), sub->id)->trashed_at, std::nullopt);
  // An empty id fails with the client's own "réponse sans id" text.
  EXPECT_EQ(trash_file(api, "").error().text(), "réponse sans id");

  // With no anchor the feed is a full snapshot in protocol 2; passing its sync_anchor back gives a
  // delta instead.
  auto page = api.fetch_changes(std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(page) << page.error().error().text();
  EXPECT_EQ(page->protocol, 2);
  EXPECT_TRUE(page->full_snapshot);
  bool found = false;
  // alice's own items come back with role "owner".
  for (const auto& item : page->items) found |= item.id == sub->id && item.name == "Renommé" && item.role == "owner";
  EXPECT_TRUE(found);
  auto delta = api.fetch_changes(page->sync_anchor, std::nullopt, nullptr);
  ASSERT_TRUE(delta) << delta.error().error().text();
  EXPECT_FALSE(delta->full_snapshot);
}

TEST_F(DriveServiceTest, FeedRefusals) {
  ApiClient api = sign_in();
  const std::string id = "0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  // item builds a valid file with role "owner" and extra spliced in at the end; page puts the
  // protocol text before items.
  auto item = [&](std::string_view extra) {
    return fmt::format(R"({{"id":"{}","type":"file","name":"n","created_at":"c","updated_at":"u","role":"owner"{}}})", id, extra);
  };
  auto page = [](std::string_view protocol, std::string items) {
    return fmt::format(R"({{{}"items":[{}],"sync_anchor":"a"}})", protocol, items);
  };
  const std::string update = "Ce serveur doit être mis à jour pour prendre en charge la synchronisation sécurisée v2.";
  struct Case {
    std::string body;
    std::string text;
  };
  // A protocol below 2, a null one or none at all asks for a server update. Protocol 300, a float
  // size, a duplicate member, a null full_snapshot or a type left as "File" (the replace cuts the
  // original type member) make the page invalid. A path-like id, a non-UUID parent, and a missing,
  // miscased or unknown role are refused by the client's checks after reading.
  const Case cases[] = {
      {page(R"("protocol":1,)", ""), update},
      {page(R"("protocol":null,)", ""), update},
      {page("", ""), update},
      {page(R"("protocol":300,)", ""), "page /sync/ invalide: "},
      {page(R"("protocol":2,)", item(R"(,"size_bytes":12.0)")), "page /sync/ invalide: "},
      {page(R"("protocol":2,)", item(R"(,"name":"m")")), "page /sync/ invalide: duplicate field `name`"},
      {page(R"("protocol":2,"protocol":2,)", ""), "page /sync/ invalide: duplicate field `protocol`"},
      {page(R"("protocol":2,"full_snapshot":null,)", ""), "page /sync/ invalide: "},
      {page(R"("protocol":2,)", item(R"(,"type":"File")").replace(item("").find("\"type\""), 14, "")),
       "page /sync/ invalide: "},
      {page(R"("protocol":2,)", fmt::format(R"({{"id":"x/../y","type":"folder","name":"n","created_at":"c","updated_at":"u","role":"owner"}})")),
       "identifiant de fichier serveur invalide"},
      {page(R"("protocol":2,)", item(R"(,"parent_id":"nope")")), "identifiant de dossier serveur invalide"},
      {page(R"("protocol":2,)", item("").replace(item("").find(R"(,"role":"owner")"), 15, "")),
       "droits de synchronisation absents ou invalides"},
      {page(R"("protocol":2,)", item("").replace(item("").find("owner"), 5, "Owner")),
       "droits de synchronisation absents ou invalides"},
      {page(R"("protocol":2,)", item("").replace(item("").find("owner"), 5, "admin")),
       "droits de synchronisation absents ou invalides"},
      // The first failing item decides: a bad role in the second before a bad id in the fifth.
      {page(R"("protocol":2,)", fmt::format("{},{},{},{},{}", item(""), item("").replace(item("").find("owner"), 5, "x"),
                                             item(""), item(""), item("").replace(item("").find(id), id.size(), "bad"))),
       "droits de synchronisation absents ou invalides"},
  };
  // Every refusal is an Other error; only the start of the text is compared, since reader details
  // follow.
  for (const auto& c : cases) {
    service.inject(reply("GET", kFeed, 200, c.body));
    auto fetched = api.fetch_changes(std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(fetched) << c.body;
    EXPECT_EQ(fetched.error().error().kind(), ApiError::Kind::Other);
    EXPECT_TRUE(fetched.error().error().text().starts_with(c.text)) << c.body << "\n" << fetched.error().error().text();
  }
  // A null parent and a size of -1 are accepted, and the size is kept as read.
  service.inject(reply("GET", kFeed, 200, page(R"("protocol":2,)", item(R"(,"parent_id":null,"size_bytes":-1)"))));
  auto accepted = api.fetch_changes(std::nullopt, std::nullopt, nullptr);
  ASSERT_TRUE(accepted) << accepted.error().error().text();
  EXPECT_EQ(accepted->items.at(0).size_bytes, -1);

  // A 410 becomes the reset-required text whatever its body says; force_next_feed with Gone gives
  // the same text.
  service.inject(reply("GET", kFeed, 410, R"({"error":"propre texte"})"));
  EXPECT_EQ(api.fetch_changes("a", std::nullopt, nullptr).error().error().text(), "SYNC_RESET_REQUIRED: curseur de synchronisation expiré");
  service.force_next_feed(ds::FeedOverride::Gone);
  EXPECT_EQ(api.fetch_changes("a", std::nullopt, nullptr).error().error().text(), "SYNC_RESET_REQUIRED: curseur de synchronisation expiré");
  service.inject(reply("GET", kFeed, 404));
  // A 404 on the feed stays an ordinary Rejected error.
  EXPECT_EQ(api.fetch_changes(std::nullopt, std::nullopt, nullptr).error().error().kind(), ApiError::Kind::Rejected);
}

// Replies the local drive service never gives (empty bodies), from a hand-written server.
TEST_F(DriveServiceTest, EmptyRepliesAndFeedQueryEncoding) {
  ApiClient api = sign_in();
  LocalServer other;
  std::string query;
  other.http.Get("/api/v1/drive/sync/", [&](const httplib::Request& req, httplib::Response& res) {
    // Keeps the query string from the '?' onward, so the test can compare its exact encoding.
    query = req.target.substr(req.target.find('?'));
    res.set_content(R"({"protocol":2,"items":[],"sync_anchor":"a"})", "application/json");
  });
  // These routes send replies with no usable body: an empty 204 or 201, or two spaces.
  other.http.Get("/api/v1/drive/quota/", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  other.http.Get("/spaces", [](const httplib::Request&, httplib::Response& res) { res.set_content("  ", "text/plain"); });
  other.http.Post("/api/v1/drive/folders/", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  other.http.Patch("/api/v1/drive/folders/f/", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  std::string target;
  other.http.Delete(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.status = 204;
  });
  other.start();
  // The client targets the hand-written server but reuses the signed-in session.
  ApiClient elsewhere(build_http_client(), other.url(), api.auth());

  ASSERT_TRUE(elsewhere.fetch_changes("2024-01-01T00:00:00+00:00", "a b/c", nullptr));
  // The protocol and the limit come first and are fixed. modified_since and cursor are
  // percent-encoded: colon as %3A, plus as %2B, slash as %2F, space as '+'.
  EXPECT_EQ(query, "?protocol=2&limit=500&modified_since=2024-01-01T00%3A00%3A00%2B00%3A00&cursor=a+b%2Fc");
  ASSERT_TRUE(elsewhere.fetch_changes("", std::nullopt, nullptr));
  // An empty modified_since is still sent, and no cursor parameter appears when it is nullopt.
  EXPECT_EQ(query, "?protocol=2&limit=500&modified_since=");

  // An empty 204 body reads as JSON null; quota then refuses it as the wrong type.
  EXPECT_EQ(elsewhere.get_json(kQuota).value().kind(), json::Value::Kind::Null);
  EXPECT_TRUE(elsewhere.quota().error().text().starts_with("quota invalide: invalid type: null"));
  // A body of only whitespace is invalid JSON, and the error names the path.
  EXPECT_TRUE(elsewhere.get_json("/spaces").error().text().starts_with("JSON invalide de /spaces: "));
  // A 201 with no body has no id to return.
  EXPECT_EQ(create_folder(elsewhere, "x", std::nullopt).error().text(), "réponse sans id");
  // A rename answered with an empty 204 counts as success.
  EXPECT_TRUE(rename_folder(elsewhere, "f", "y"));

  // Ids reach the path as one segment.
  ASSERT_TRUE(trash_file(elsewhere, "a/../b c"));
  // Slashes and spaces are percent-encoded, so the id stays one path segment.
  EXPECT_EQ(target, "/api/v1/drive/files/a%2F..%2Fb%20c/");
  const std::string uuid = "0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  ASSERT_TRUE(trash_folder(elsewhere, uuid));
  EXPECT_EQ(target, "/api/v1/drive/folders/" + uuid + "/");
  // ".." gives the same no-id error as an empty id.
  EXPECT_EQ(trash_folder(elsewhere, "..").error().text(), "réponse sans id");
}

TEST_F(DriveServiceTest, SpacesAndMemberships) {
  ApiClient api = sign_in();
  auto memberships = api.list_memberships();
  ASSERT_TRUE(memberships) << memberships.error().text();
  EXPECT_EQ(*memberships, (std::vector<std::pair<std::string, std::string>>{{"acme", "Acme"}}));

  // with_tenant gives a client for the acme space: the folder it creates exists there and not in
  // alice's own space.
  ApiClient acme = api.with_tenant("acme");
  auto folder = create_folder(acme, "Partagé", std::nullopt);
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_TRUE(service.item({"acme", ""}, folder->id));
  EXPECT_FALSE(service.item(personal(), folder->id));
  auto listed = acme.get_json("/api/v1/drive/folders/");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("results")->as_array().size(), 1u);

  auto shaped = [&](std::string body) {
    service.inject(reply("GET", "/api/v1/accounts/me/", 200, std::move(body)));
    return api.list_memberships().value();
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A "tenants" member that is an object yields nothing, even beside a valid memberships array.
  EXPECT_EQ(shaped(R"({"tenants":{"slug":"a","name":"A"},"memberships":[{"slug":"b","name":"B"}]})"), Pairs{});
  // Entries may nest slug and name under "tenant" or carry them flat. Entries with a non-string
  // slug or a non-object tenant are skipped, while empty strings and duplicates are kept in order.
  EXPECT_EQ(shaped(R"({"memberships":[{"tenant":{"slug":"a","name":"A"}},{"slug":"b","name":"B"},{"slug":1,"name":"C"},)"
                   R"({"tenant":5},{"slug":"","name":""},{"slug":"b","name":"B"}]})"),
            (Pairs{{"a", "A"}, {"b", "B"}, {"", ""}, {"b", "B"}}));
  // A body that is not an object, or an object without members, gives an empty list.
  EXPECT_EQ(shaped("[]"), Pairs{});
  EXPECT_EQ(shaped("{}"), Pairs{});
}

TEST_F(DriveServiceTest, CreatedFolderReplyWithoutUsableId) {
  ApiClient api = sign_in();
  // The id must be a non-empty string under exactly the key "id"; anything else is "réponse sans
  // id".
  for (std::string body : {R"({"id":5})", R"({"id":""})", "[]", R"({"ID":"x"})"}) {
    service.inject(reply("POST", "/api/v1/drive/folders/", 201, body));
    EXPECT_EQ(create_folder(api, "x", std::nullopt).error().text(), "réponse sans id") << body;
  }
}

TEST_F(DriveServiceTest, Revocation) {
  ApiClient api = sign_in();
  const std::string refresh = api.auth()->tokens()->refresh_token;
  // A confirmed revocation returns the account key, signs the session out and sends one logout
  // request.
  auto revoked = revoke_session(*api.auth());
  EXPECT_TRUE(revoked.confirmed);
  EXPECT_EQ(revoked.account_key, api.auth()->config().issuer.value() + "|alice");
  EXPECT_FALSE(api.auth()->is_signed_in());
  EXPECT_EQ(service.request_count("POST", std::string(kLogout)), 1u);
  // Nothing left to revoke: confirmed without a request.
  auto nothing = revoke_session(*api.auth());
  EXPECT_TRUE(nothing.confirmed);
  EXPECT_EQ(nothing.account_key, std::nullopt);
  EXPECT_EQ(service.request_count("POST", std::string(kLogout)), 1u);
  // The revoked refresh token no longer restores the session.
  auto again = discover_oidc_config(build_http_client(), service.base_url()).value();
  // restore with the revoked refresh token fails as SessionExpired.
  EXPECT_EQ(again->restore("k", refresh).error().kind(), ApiError::Kind::SessionExpired);

  ApiClient refused = sign_in();
  // A refused logout is not confirmed, but the session still ends locally and its account key is
  // gone.
  service.inject(reply("POST", kLogout, 400));
  auto not_confirmed = revoke_session(*refused.auth());
  EXPECT_FALSE(not_confirmed.confirmed);
  EXPECT_FALSE(refused.auth()->is_signed_in());
  EXPECT_EQ(refused.auth()->take_account_key(), std::nullopt);

  // Without a logout endpoint nothing is sent and nothing is confirmed.
  ApiClient other = sign_in();
  OidcConfig config = other.auth()->config();
  config.logout_endpoint.reset();
  // A session built from a config with no logout endpoint: revoking it sends no request and is not
  // confirmed.
  AuthSession without(config, build_http_client());
  auto tokens = service.issue_tokens().value();
  ASSERT_TRUE(begin_session(without, TokenResponse{tokens.access_token, 60, tokens.refresh_token}));
  const auto sent = service.request_count("POST", std::string(kLogout));
  EXPECT_FALSE(revoke_session(without).confirmed);
  EXPECT_EQ(service.request_count("POST", std::string(kLogout)), sent);
}

TEST_F(DriveServiceTest, TokensNeverReachTheLog) {
  LogCapture logs;
  ApiClient api = sign_in();
  // Drives a failed retry, then a refused refresh. The log must mention both but contain no
  // persisted token, no "Bearer" and no "eyJ".
  service.inject(reply("GET", kQuota, 401, "", 2));
  EXPECT_FALSE(api.quota());
  service.inject(reply("POST", kToken, 400, R"({"error":"invalid_grant"})"));
  service.expire_access_tokens();
  EXPECT_FALSE(api.quota());
  const std::string text = logs.joined();
  EXPECT_NE(text.find("401 sur"), std::string::npos);
  EXPECT_NE(text.find("refresh refusé (400)"), std::string::npos);
  std::lock_guard lock(mu);
  for (const auto& [key, token] : persisted) EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find("Bearer"), std::string::npos);
  EXPECT_EQ(text.find("eyJ"), std::string::npos);  // no JWT piece
}

}  // namespace
}  // namespace vorlix::api
