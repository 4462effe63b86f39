/*
 * Tests the drive service's fault injection, its admin endpoint and its service-wide behaviour
 * through Env, which holds a running service, an HTTP client and the tokens for the default user.
 * Most tests inject a fault with service->inject or by POSTing to /admin/, send requests, and
 * check both the faulted replies and the normal reply that follows once the fault is used up.
 * Waiting tests poll request_count so they act only after the service has received the request.
 * The last tests cover state kept across a restart in a data folder, one service per port and per
 * data folder, replayable seeded runs, and random bodies that must get 4xx replies without
 * changing anything.
 */
#include "support/temp_dir.h"
#include "test_env.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

namespace vorlix::drive_service::testing {
namespace {

bool is_utf8_text(const std::string& s) {
  // Enough for the injected body: a 0xFF byte never appears in UTF-8.
  return s.find('\xff') == std::string::npos;
}

// What a client gets of one GET until the connection ends: the status, the
// announced Content-Length, the body bytes, and whether the reply was whole.
struct Received {
  // Stays 0 if the reply header never arrives.
  int status = 0;
  // Kept as text, so it is empty when the reply announces no length.
  std::string length;
  std::string body;
  bool complete = false;
};

// Uses httplib's Get with a response handler and a content receiver, so the header and each chunk
// are recorded as they arrive and the partial body survives a connection that drops before the
// end.
Received receive(Env& env, const std::string& path) {
  Received got;
  auto result = env.client->Get(
      path, env.auth(),
      [&](const httplib::Response& r) {
        got.status = r.status;
        got.length = r.get_header_value("Content-Length");
        // Returning true keeps the transfer going; false would abort it from the client side and
        // leave complete false for another reason.
        return true;
      },
      [&](const char* data, std::size_t n) {
        got.body.append(data, n);
        return true;
      });
  // The Result is true only if the transfer finished, so a cut connection leaves complete false
  // while status and body keep what arrived.
  got.complete = static_cast<bool>(result);
  return got;
}

TEST(Faults, StatusFaultsHitTheNextMatchingRequestsOnly) {
  Env env;
  auto file = env.service->create_file({}, std::nullopt, "f.txt", "data");
  std::string stream = "/api/v1/drive/files/" + file->id + "/stream/";
  env.service->inject(
      Fault::status_reply("GET", "/api/v1/drive/files/*/stream/", 503, R"({"error":"maintenance"})", 2));
  // The quota path does not match the pattern, so it neither triggers the fault nor uses up one of
  // its two replies.
  EXPECT_EQ(env.get("/api/v1/drive/quota/")->status, 200);  // other paths pass
  auto first = env.get(stream);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, R"({"error":"maintenance"})");
  EXPECT_EQ(env.get(stream)->status, 503);
  EXPECT_EQ(env.get(stream)->body, "data");
  // All three stream GETs are counted, the two faulted ones and the normal one, while the quota
  // GET is not because it does not match the pattern.
  EXPECT_EQ(env.service->request_count("GET", "/api/v1/drive/files/*/stream/"), 3u);

  // Without a body the reply carries the status's own "error" text.
  for (int status : {401, 404, 409, 410, 412, 429, 500}) {
    // The method is empty, yet the fault still catches this GET; each pass injects a new fault,
    // and the check for the next status holds only if the previous fault was used up by its single
    // request.
    env.service->inject(Fault::status_reply("", "/api/v1/drive/quota/", status));
    EXPECT_TRUE(is_error(env.get("/api/v1/drive/quota/"), status)) << status;
  }

  // Bodies made one per reply, as the replies are served.
  Fault made = Fault::status_reply("GET", "/api/v1/drive/quota/", 200, {}, 3);
  // The mutable counter starts at 0, so the three served replies are {"n":0}, {"n":1} and {"n":2}
  // in order.
  made.next_body = [n = 0]() mutable { return R"({"n":)" + std::to_string(n++) + "}"; };
  env.service->inject(std::move(made));
  for (const char* body : {R"({"n":0})", R"({"n":1})", R"({"n":2})"}) {
    EXPECT_EQ(env.get("/api/v1/drive/quota/")->body, body);
  }
  // The count of 3 is spent, so the fourth request gets the real quota reply rather than a fourth
  // generated body.
  EXPECT_NE(env.get("/api/v1/drive/quota/")->body, R"({"n":3})");
}

// A reply held far longer than any test runs ends when the service stops,
// so a test that walks away from it does not wait for it.
TEST(Faults, StoppingTheServiceEndsAHeldReply) {
  Env env;
  env.service->inject(Fault::delayed("GET", "/api/v1/drive/quota/", std::chrono::hours(1)));
  auto held = std::async(std::launch::async, [&] { return env.get("/api/v1/drive/quota/"); });
  // Stopping before the request arrives would test nothing, so the test waits until the service
  // has counted it.
  while (env.service->request_count("GET", "/api/v1/drive/quota/") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  env.service->stop();
  // If the held reply never ended, the test would block here anyway, since a std::async future
  // waits in its destructor.
  EXPECT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// A held request is answered, normally, only once the test releases it; a
// release also drops the holds no request has used yet.
TEST(Faults, AHeldRequestWaitsForItsRelease) {
  Env env;
  env.service->inject(Fault::held("GET", "/api/v1/drive/quota/"));
  auto held = std::async(std::launch::async, [&] { return env.get("/api/v1/drive/quota/"); });
  while (env.service->request_count("GET", "/api/v1/drive/quota/") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // 300 ms with no reply shows the request is still held.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  env.service->release_held();
  EXPECT_EQ(held.get()->status, 200);
  EXPECT_EQ(env.get("/api/v1/drive/quota/")->status, 200);  // the hold is used up

  // A release before the request came drops the hold: the request is not held.
  env.service->inject(Fault::held("GET", "/api/v1/drive/quota/"));
  env.service->release_held();
  EXPECT_EQ(env.get("/api/v1/drive/quota/")->status, 200);
}

TEST(Faults, DelayCutOversizedAndNonUtf8Replies) {
  Env env;
  std::string content(100'000, 'c');
  auto file = env.service->create_file({}, std::nullopt, "f.bin", content);
  std::string stream = "/api/v1/drive/files/" + file->id + "/stream/";

  env.service->inject(Fault::delayed("GET", "/api/v1/drive/quota/", std::chrono::milliseconds(150)));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(env.get("/api/v1/drive/quota/")->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));

  // A cut reply announces the whole body, sends the first bytes, then drops the connection.
  const std::string quota = env.get("/api/v1/drive/quota/")->body;
  const struct {
    std::string path, pattern, full;
    std::uint64_t after;
  } cuts[] = {
      {stream, "/api/v1/drive/files/*/stream/", content, 5000},
      {"/api/v1/drive/quota/", "/api/v1/drive/quota/", quota, 3},
  };
  for (const auto& c : cuts) {
    env.service->inject(Fault::cut("GET", c.pattern, c.after));
    const Received got = receive(env, c.path);
    EXPECT_EQ(got.status, 200) << c.path;
    EXPECT_EQ(got.length, std::to_string(c.full.size())) << c.path;
    EXPECT_EQ(got.body.size(), c.after) << c.path;
    EXPECT_TRUE(c.full.starts_with(got.body)) << c.path;
    EXPECT_FALSE(got.complete) << c.path;
    // The next request gets the whole body, so a cut fault affects only one request.
    EXPECT_EQ(env.get(c.path)->body, c.full) << c.path;  // one request only
  }

  env.service->inject(Fault::oversized("GET", "/api/v1/drive/sync/"));
  auto big = env.get("/api/v1/drive/sync/?protocol=2&limit=500");
  ASSERT_TRUE(big);
  // (4 << 20) + 1 is 4194305 bytes, so the reply must be exactly that long.
  EXPECT_EQ(big->body.size(), (4u << 20) + 1);

  env.service->inject(Fault::non_utf8("GET", "/api/v1/drive/quota/"));
  auto bad = env.get("/api/v1/drive/quota/");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(is_utf8_text(bad->body));
}

TEST(Faults, AdminEndpointExistsOnlyWhenAskedFor) {
  Env plain;
  // A default Env answers the admin path with 404, as if the route did not exist.
  EXPECT_TRUE(is_error(plain.client->Post("/admin/faults/", R"({"kind":"status","path":"/x/"})", "application/json"),
                       404));

  Options options;
  options.admin_endpoint = true;
  options.clock_start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  Env env(options);
  auto post = [&](const char* path, const Json& body) {
    return env.client->Post(path, body.dump(), "application/json");
  };
  // Given neither method nor count, the fault still catches the following quota GET with 429.
  EXPECT_EQ(post("/admin/faults/", {{"kind", "status"}, {"path", "/api/v1/drive/quota/"}, {"status", 429}})->status,
            204);
  EXPECT_TRUE(is_error(env.get("/api/v1/drive/quota/"), 429));

  auto made = post("/admin/act/", {{"op", "create_folder"}, {"name", "Remote"}});
  ASSERT_EQ(made->status, 200) << made->body;
  // The id returned by /admin/act/ is the id of the folder that find sees at the root.
  EXPECT_EQ(env.service->find({}, "Remote")->id, body_json(made)["id"]);
  EXPECT_EQ(post("/admin/act/", {{"op", "set_role"}, {"id", body_json(made)["id"]}, {"role", "reader"}})->status, 200);
  EXPECT_EQ(env.service->find({}, "Remote")->role, "reader");

  EXPECT_EQ(post("/admin/feed/trashed/", {{"folders_alone", true}})->status, 204);
  // Each flag must be a JSON boolean; a string or the number 1 is rejected with 400.
  EXPECT_TRUE(is_error(post("/admin/feed/trashed/", {{"folders_alone", "yes"}}), 400));
  EXPECT_EQ(post("/admin/feed/hashes/", {{"files_without_hash", true}})->status, 204);
  EXPECT_TRUE(is_error(post("/admin/feed/hashes/", {{"files_without_hash", 1}}), 400));
  EXPECT_EQ(post("/admin/feed/capitals/", {{"hashes_in_capitals", true}})->status, 204);
  EXPECT_EQ(post("/admin/uploads/hashes/", {{"acks_without_hash", true}})->status, 204);
  EXPECT_TRUE(is_error(post("/admin/uploads/hashes/", {{"acks_without_hash", "oui"}}), 400));
  EXPECT_EQ(post("/admin/tokens/expire/", Json::object())->status, 204);
  EXPECT_TRUE(is_error(env.get("/api/v1/drive/quota/"), 401));
  EXPECT_EQ(post("/admin/clock/", {{"advance_seconds", 60}})->status, 204);
  EXPECT_EQ(env.service->now(), *options.clock_start + std::chrono::seconds(60));
  EXPECT_TRUE(is_error(post("/admin/act/", {{"op", "explode"}}), 400));
}

// A web page that reaches the port through a name of its own (or any page at
// all: it sends Origin) gets 403 and changes nothing; local names pass.
TEST(Faults, AdminEndpointObeysOnlyLocalPrograms) {
  Options options;
  options.admin_endpoint = true;
  Env env(options);
  const std::string port = std::to_string(env.service->port());
  auto act = [&](const httplib::Headers& headers, const std::string& name) {
    return env.client->Post("/admin/act/", headers, Json{{"op", "create_folder"}, {"name", name}}.dump(),
                            "application/json");
  };
  const httplib::Headers refused[] = {
      {{"Host", "rebound.example:" + port}},
      {{"Host", "127.0.0.1:" + port}, {"Origin", "http://rebound.example:" + port}},
      {{"Host", "127.0.0.1:" + port}, {"Origin", "null"}},
      {{"Host", "127.0.0.1"}},                        // another port
      {{"Host", "127.0.0.1:1" + port}},               // another port
      {{"Host", "localhost.rebound.example:" + port}},
      {{"Host", "127.0.0.1:" + port}, {"Host", "rebound.example"}},
  };
  for (const auto& headers : refused) {
    // The first header value and the header count label each case, so the two-Host case can be
    // told apart from the plain local one.
    SCOPED_TRACE(headers.begin()->second + " " + std::to_string(headers.size()));
    EXPECT_TRUE(is_error(act(headers, "Refusé"), 403));
    EXPECT_TRUE(is_error(env.client->Post("/admin/faults/", headers,
                                          R"({"kind":"status","path":"/api/v1/drive/quota/","status":500})",
                                          "application/json"),
                         403));
    EXPECT_TRUE(is_error(env.client->Post("/admin/tokens/expire/", headers, "{}", "application/json"), 403));
  }
  // None of the refused create_folder calls made a folder.
  EXPECT_FALSE(env.service->find({}, "Refusé"));
  // None of the refused requests injected a fault or expired the token.
  EXPECT_EQ(env.get("/api/v1/drive/quota/")->status, 200);  // no fault, the token still valid

  // Host matching ignores letter case, and accepts the bracketed IPv6 loopback.
  for (const std::string host : {"127.0.0.1:", "localhost:", "LocalHost:", "[::1]:"}) {
    auto made = act({{"Host", host + port}}, "Accepté " + host);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 200) << host << made->body;
  }
}

TEST(Service, StateSurvivesARestartInItsDataFolder) {
  const test::TempDir tmp;
  Options options;
  options.data_dir = tmp / "data";
  std::string file_id, refresh, anchor;
  {
    Env env(options);
    file_id = env.service->create_file({}, std::nullopt, "kept.txt", "persisted")->id;
    refresh = env.refresh;
    anchor = body_json(env.get("/api/v1/drive/sync/?protocol=2&limit=500"))["sync_anchor"];
  }
  Env env(options);
  EXPECT_EQ(env.service->content({}, file_id).value(), "persisted");
  // A refresh token issued before the restart is still accepted after it.
  auto renewed = env.client->Post("/oidc/protocol/openid-connect/token",
                                  "grant_type=refresh_token&client_id=vorlix-desktop&refresh_token=" + refresh,
                                  "application/x-www-form-urlencoded");
  EXPECT_EQ(renewed->status, 200);
  ASSERT_TRUE(env.service->rename({}, file_id, "renamed.txt"));
  // A delta from the anchor taken before the restart lists exactly the one rename made after it.
  Json delta = body_json(env.get("/api/v1/drive/sync/?protocol=2&limit=500&modified_since=" + anchor));
  ASSERT_EQ(delta["items"].size(), 1u);
  EXPECT_EQ(delta["items"][0]["name"], "renamed.txt");
  env.service.reset();
}

TEST(Service, OneServicePerPortAndPerDataFolder) {
  const test::TempDir tmp;
  Options options;
  options.data_dir = tmp / "data";
  Env first(options);
  // Start fails while the first service still holds the data folder.
  EXPECT_FALSE(Service(options).start());  // same data folder

  Options same_port;
  same_port.port = first.service->port();
  EXPECT_FALSE(Service(same_port).start());
  // The failed starts leave the first service serving.
  EXPECT_EQ(first.get("/api/v1/drive/quota/")->status, 200);
  first.service.reset();
}

TEST(Service, SeededRunsAreReplayable) {
  auto run = [] {
    Options options;
    // A fixed seed and clock make ids, timestamps, anchors and tokens repeat, so the two runs must
    // return equal values.
    options.seed = 42;
    options.clock_start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    Env env(options);
    Json folder = env.create_folder("A");
    Json page = body_json(env.get("/api/v1/drive/sync/?protocol=2&limit=500"));
    return std::vector<std::string>{folder["id"], folder["updated_at"], page["sync_anchor"], env.refresh};
  };
  EXPECT_EQ(run(), run());
}

TEST(Service, GarbageNeverCrashesNorChangesTheState) {
  Env env;
  env.create_folder("Only");
  // A fixed seed makes the same garbage bodies each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::vector<std::pair<const char*, std::string>> targets = {
      {"POST", "/api/v1/drive/folders/"},
      {"POST", "/api/v1/drive/upload/"},
      {"POST", "/api/v1/drive/upload/chunked/init/"},
      {"PATCH", "/api/v1/drive/files/x/move/"},
      {"POST", "/oidc/protocol/openid-connect/token"},
      {"POST", "/oidc/protocol/openid-connect/logout"},
      {"POST", "/oidc/protocol/openid-connect/auth"},
  };
  const std::vector<std::string> types = {"application/json", "multipart/form-data; boundary=b",
                                          "application/x-www-form-urlencoded", "text/plain"};
  for (int round = 0; round < 40; ++round) {
    // 0 to 299 random bytes.
    std::string body(rng() % 300, '\0');
    for (auto& c : body) c = static_cast<char>(rng());
    // Rounds 0 and 1 of every four begin like a multipart part with boundary b and like a JSON
    // object, so parsers get past the first bytes before the garbage; rounds 2 and 3 send raw
    // bytes.
    if (round % 4 == 0) body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + body;
    if (round % 4 == 1) body = "{\"name\":\"" + body;
    for (auto& [method, path] : targets) {
      httplib::Request req;
      req.method = method;
      req.path = path;
      req.headers = env.auth();
      req.body = body;
      req.set_header("Content-Type", types[rng() % types.size()]);
      auto r = env.client->send(req);
      // A reply must arrive, and it must be a 4xx: no dropped connection and no 5xx.
      ASSERT_TRUE(r) << method << " " << path;
      EXPECT_GE(r->status, 400) << path << " " << r->body;
      EXPECT_LT(r->status, 500) << path << " " << r->body;
    }
  }
  // Only the folder made before the loop exists, so no garbage request created an item.
  EXPECT_EQ(env.service->items({})->size(), 1u);
  // The garbage sent to the token and logout endpoints did not end the session.
  EXPECT_EQ(env.get("/api/v1/drive/quota/")->status, 200);
}

}  // namespace
}  // namespace vorlix::drive_service::testing
