/*
 * Exercises the drive service's transfer endpoints over HTTP: byte-range streaming, simple
 * multipart uploads and chunked upload sessions. Each test starts its own Env; several seed or
 * change items directly through Service calls and then read stored content back through
 * Service::content or items, so the HTTP reply and what was stored are checked separately. Chunked
 * tests share the Chunked helper, which posts an init body, puts numbered parts and completes with
 * a hash. small_parts sets a 4-byte part size and a fixed clock start so part sizes and session
 * expiry are predictable.
 */
#include "test_env.h"

namespace vorlix::drive_service::testing {
namespace {

constexpr const char* kUpload = "/api/v1/drive/upload/";
constexpr const char* kInit = "/api/v1/drive/upload/chunked/init/";

httplib::Result upload(Env& env, const Form& form) {
  return env.client->Post(kUpload, env.auth(), form.finish(), form.content_type());
}

TEST(Stream, ServesWholeContentAndByteRanges) {
  Env env;
  const std::string content = "0123456789";
  // The file is seeded directly through the service, so only the stream endpoint is under test;
  // its id builds the stream path.
  auto file = env.service->create_file({}, std::nullopt, "ten.txt", content, "text/plain");
  std::string path = "/api/v1/drive/files/" + file->id + "/stream/";
  auto whole = env.get(path);
  ASSERT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, content);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "text/plain");

  struct Case {
    const char* range;
    int status;
    const char* content_range;
    std::string body;
  };
  std::vector<Case> cases = {
      {"bytes=3-", 206, "bytes 3-9/10", "3456789"},
      {"bytes=3-5", 206, "bytes 3-5/10", "345"},
      {"bytes=-4", 206, "bytes 6-9/10", "6789"},
      {"bytes=9-20", 206, "bytes 9-9/10", "9"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=0-1,4-5", 200, "", content},  // several ranges: the whole content
  };
  for (const auto& c : cases) {
    auto headers = env.auth();
    headers.emplace("Range", c.range);
    auto r = env.client->Get(path, headers);
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r->body, c.body) << c.range;
    }
  }
  // Once the file is trashed its stream must answer 404 instead of the old bytes.
  ASSERT_TRUE(env.service->trash({}, file->id));
  EXPECT_TRUE(is_error(env.get(path), 404));
}

TEST(SimpleUpload, CreatesThenReplacesUnderThePreconditions) {
  Env env;
  Json folder = env.create_folder("Docs");
  std::string folder_id = folder["id"];
  Form create;
  // The name holds quotes and a newline, which Form sends as %22 and %0A; the reply must give the
  // name back decoded, and content_hash must be the SHA-256 of the content.
  create.file("a \"b\"\n.txt", "v1").field("content_hash", sha256_hex("v1")).field("create_only", "true");
  create.field("folder", folder_id);
  auto made = upload(env, create);
  ASSERT_EQ(made->status, 201) << made->body;
  Json item = body_json(made);
  EXPECT_EQ(item["name"], "a \"b\"\n.txt");
  EXPECT_EQ(item["content_hash"], sha256_hex("v1"));
  EXPECT_EQ(item["size_bytes"], 2);
  EXPECT_EQ(item["parent_id"], folder_id);
  // Sending the same create_only form again into the same folder is refused with 409, since the
  // name is now taken there.
  EXPECT_TRUE(is_error(upload(env, create), 409));

  Form replace;
  // A replace names the file by id and carries its updated_at as a precondition; it succeeds with
  // 200 and a later updated_at.
  replace.file("a \"b\"\n.txt", "v2").field("content_hash", sha256_hex("v2")).field("file_id", item["id"]);
  replace.field("folder", folder_id).field("expected_updated_at", item["updated_at"]);
  auto replaced = upload(env, replace);
  ASSERT_EQ(replaced->status, 200) << replaced->body;
  EXPECT_GT(body_json(replaced)["updated_at"].get<std::string>(), item["updated_at"].get<std::string>());
  EXPECT_EQ(env.service->content({}, item["id"]).value(), "v2");

  // The same precondition again is stale now: 412 with the current item.
  auto stale = upload(env, replace);
  // The form still carries the first updated_at, which the replace above moved past, so it is
  // refused with 412, reports the current item and leaves the stored content at "v2".
  ASSERT_TRUE(is_error(stale, 412));
  EXPECT_EQ(body_json(stale)["current"]["updated_at"], body_json(replaced)["updated_at"]);
  EXPECT_EQ(env.service->content({}, item["id"]).value(), "v2");
}

TEST(SimpleUpload, RefusesFormsThatDoNotFollowTheFieldRules) {
  Env env;
  std::string h = sha256_hex("x");
  struct Case {
    const char* why;
    Form form;
  };
  auto base = [] { return Form{}; };
  std::vector<Case> cases;
  cases.push_back({"hash of other bytes", base().file("a", "x").field("content_hash", sha256_hex("y")).field("create_only", "true")});
  // These two differ from an accepted form only in the order of parts: the file must come first
  // and content_hash right after it.
  cases.push_back({"fields out of order", base().file("a", "x").field("create_only", "true").field("content_hash", h)});
  cases.push_back({"file not first", base().field("content_hash", h).file("a", "x").field("create_only", "true")});
  cases.push_back({"create_only missing", base().file("a", "x").field("content_hash", h)});
  cases.push_back({"create_only with file_id", base().file("a", "x").field("content_hash", h).field("file_id", "i").field("create_only", "true")});
  cases.push_back({"unknown field", base().file("a", "x").field("content_hash", h).field("create_only", "true").field("color", "red")});
  cases.push_back({"hash not hexadecimal", base().file("a", "x").field("content_hash", "zz").field("create_only", "true")});
  Form typed = base().file("a", "x").field("content_hash", h).field("create_only", "true");
  // find stops at the end of the first part's headers, which are the file part's because it comes
  // first, so the Content-Type line is added to the file part alone.
  typed.body.insert(typed.body.find("\r\n\r\n"), "\r\nContent-Type: text/plain");
  cases.push_back({"content type on the file part", typed});
  Form truncated = base().file("a", "x").field("content_hash", h).field("create_only", "true");
  cases.push_back({"no closing boundary", truncated});
  for (auto& c : cases) {
    // Only the truncated case is sent without finish(), so its body lacks the closing boundary.
    std::string body = std::string(c.why) == "no closing boundary" ? c.form.body : c.form.finish();
    auto r = env.client->Post(kUpload, env.auth(), body, c.form.content_type());
    EXPECT_TRUE(is_error(r, 400)) << c.why;
  }
  // A body that is not multipart at all is refused with 415 rather than 400, and none of the
  // refused forms may leave an item behind.
  EXPECT_TRUE(is_error(env.client->Post(kUpload, env.auth(), "x", "application/octet-stream"), 415));
  EXPECT_TRUE(env.service->items({})->empty());
}

struct Chunked {
  Env& env;
  // create_only is true only when neither file_id nor expected_updated_at is given, so one helper
  // starts both a new file and a replace; total_size is the content's byte count.
  Json init(const std::string& content, Json file_id = nullptr, Json expected = nullptr) {
    Json body = {{"content_hash", sha256_hex(content)}, {"content_type", "application/octet-stream"},
                 {"create_only", file_id.is_null() && expected.is_null()}, {"expected_updated_at", expected},
                 {"file_id", file_id}, {"filename", "big.bin"}, {"folder", nullptr},
                 {"total_size", content.size()}};
    auto r = env.send("POST", kInit, body);
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "");
    return body_json(r);
  }
  httplib::Result part(const std::string& id, int n, const std::string& bytes) {
    return env.client->Put("/api/v1/drive/upload/chunked/" + id + "/parts/" + std::to_string(n) + "/", env.auth(),
                           bytes, "application/octet-stream");
  }
  httplib::Result complete(const std::string& id, const std::string& hash) {
    return env.send("POST", "/api/v1/drive/upload/chunked/" + id + "/complete/", {{"content_hash", hash}});
  }
};

Options small_parts() {
  Options o;
  o.chunk_part_size = 4;
  // A fixed clock start makes expiry depend only on advance_clock; the 48-hour token lifetime
  // keeps the access token valid after the clock is moved a day ahead.
  o.clock_start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  o.access_token_lifetime = std::chrono::hours(48);
  return o;
}

TEST(ChunkedUpload, AssemblesPartsSentInAnyOrderAndChecksTheirSizes) {
  Env env(small_parts());
  Chunked up{env};
  const std::string content = "abcdefghij";  // parts of 4, 4 and 2 bytes
  Json session = up.init(content);
  EXPECT_EQ(session["part_size"], 4);
  std::string id = session["upload_id"];
  // Each part must have its exact size: part 1 needs 4 bytes, not 3; the last part, 3, needs the 2
  // leftover bytes; and 10 bytes at 4 per part make only three parts, so part 4 does not exist.
  EXPECT_TRUE(is_error(up.part(id, 1, "abc"), 400));
  EXPECT_TRUE(is_error(up.part(id, 3, "ijk"), 400));
  EXPECT_TRUE(is_error(up.part(id, 4, "x"), 400));
  // Parts may arrive out of order, but completion needs all of them, so it is refused with 409
  // until part 2 is in.
  EXPECT_EQ(up.part(id, 3, "ij")->status, 200);
  EXPECT_EQ(up.part(id, 1, "abcd")->status, 200);
  EXPECT_TRUE(is_error(up.complete(id, sha256_hex(content)), 409));  // part 2 missing
  EXPECT_EQ(up.part(id, 2, "efgh")->status, 200);
  auto done = up.complete(id, sha256_hex(content));
  ASSERT_EQ(done->status, 201) << done->body;
  Json item = body_json(done);
  EXPECT_EQ(item["size_bytes"], 10);
  EXPECT_EQ(env.service->content({}, item["id"]).value(), content);
  EXPECT_TRUE(is_error(up.complete(id, sha256_hex(content)), 404));  // the session is gone
}

TEST(ChunkedUpload, AssembledContentMustMatchItsHash) {
  Env env(small_parts());
  Chunked up{env};
  std::string id = up.init("abcdef")["upload_id"];
  up.part(id, 1, "abcd");
  // Both parts have the right sizes, 4 and 2, but assemble to "abcdXY", so the hash of "abcdef"
  // does not match: 400, and no item is created.
  up.part(id, 2, "XY");
  EXPECT_TRUE(is_error(up.complete(id, sha256_hex("abcdef")), 400));
  EXPECT_TRUE(env.service->items({})->empty());
}

// The switches change how an acknowledgement spells the hash, never what is
// stored.
TEST(Uploads, AcknowledgementsSpellTheHashAsTheSwitchesSay) {
  Env env(small_parts());
  const auto simple = [&](const std::string& content) {
    Form form;
    form.file(content + ".txt", content).field("content_hash", sha256_hex(content)).field("create_only", "true");
    return body_json(upload(env, form))["content_hash"];
  };
  const auto capitals = [](std::string hash) {
    std::ranges::transform(hash, hash.begin(), [](unsigned char ch) { return std::toupper(ch); });
    return hash;
  };
  // With capitals on, both the simple and the chunked acknowledgement spell the hash in upper
  // case; the next switch makes the acknowledgement carry a null hash.
  env.service->list_hashes_in_capitals(true);
  EXPECT_EQ(simple("a"), capitals(sha256_hex("a")));
  Chunked up{env};
  std::string id = up.init("abcdef")["upload_id"];
  up.part(id, 1, "abcd");
  up.part(id, 2, "ef");
  EXPECT_EQ(body_json(up.complete(id, sha256_hex("abcdef")))["content_hash"], capitals(sha256_hex("abcdef")));
  env.service->acknowledge_uploads_without_hash(true);
  EXPECT_EQ(simple("b"), nullptr);
  env.service->list_hashes_in_capitals(false);
  env.service->acknowledge_uploads_without_hash(false);
  EXPECT_EQ(simple("c"), sha256_hex("c"));
  // Whatever the switches were, every stored item's hash equals sha256_hex of its stored content.
  const std::vector<Item> items = env.service->items({}).value();
  for (const Item& item : items) {
    EXPECT_EQ(item.content_hash, sha256_hex(env.service->content({}, item.id).value())) << item.name;
  }
}

TEST(ChunkedUpload, SessionsExpireAfterADayOnTheServiceClock) {
  Env env(small_parts());
  Chunked up{env};
  std::string id = up.init("abcdef")["upload_id"];
  EXPECT_EQ(up.part(id, 1, "abcd")->status, 200);
  // Advancing 24 hours reaches the expiry: the first use of the session gets 410, and after that
  // the session is gone and answers 404.
  env.service->advance_clock(std::chrono::hours(24));
  EXPECT_TRUE(is_error(up.part(id, 2, "ef"), 410));
  EXPECT_TRUE(is_error(up.part(id, 2, "ef"), 404));
  EXPECT_TRUE(is_error(up.part("00000000-0000-4000-8000-000000000000", 1, "abcd"), 404));
}

TEST(ChunkedUpload, CompletionChecksThePreconditionAgainstTheDriveAsItIsThen) {
  Env env(small_parts());
  Chunked up{env};
  auto file = env.service->create_file({}, std::nullopt, "big.bin", "old");
  std::string id = up.init("abcdef", file->id, file->updated_at)["upload_id"];
  up.part(id, 1, "abcd");
  up.part(id, 2, "ef");
  // The precondition was taken at init; changing the file before completion makes it stale, so the
  // 412 is decided at completion and reports the item's current hash.
  ASSERT_TRUE(env.service->edit_file({}, file->id, "changed elsewhere"));
  auto r = up.complete(id, sha256_hex("abcdef"));
  ASSERT_TRUE(is_error(r, 412));
  EXPECT_EQ(body_json(r)["current"]["content_hash"], sha256_hex("changed elsewhere"));
}

TEST(ChunkedUpload, InitBodyIsCheckedMemberByMember) {
  Env env(small_parts());
  Json good = {{"content_hash", sha256_hex("x")}, {"content_type", "application/octet-stream"},
               {"create_only", true}, {"expected_updated_at", nullptr}, {"file_id", nullptr},
               {"filename", "x"}, {"folder", nullptr}, {"total_size", 1}};
  // Each case is a copy of the accepted body with one member changed; the unchanged body is sent
  // last and must succeed, so each 400 comes from its one change.
  std::vector<std::pair<const char*, Json>> cases;
  cases.emplace_back("missing member", good);
  cases.back().second.erase("folder");
  cases.emplace_back("extra member", good);
  cases.back().second["mtime"] = 1;
  cases.emplace_back("negative size", good);
  cases.back().second["total_size"] = -1;
  cases.emplace_back("create_only with file_id", good);
  cases.back().second["file_id"] = "00000000-0000-4000-8000-000000000000";
  cases.emplace_back("create_only as text", good);
  cases.back().second["create_only"] = "true";
  for (auto& [why, body] : cases) EXPECT_TRUE(is_error(env.send("POST", kInit, body), 400)) << why;
  EXPECT_EQ(env.send("POST", kInit, good)->status, 201);
}

}  // namespace
}  // namespace vorlix::drive_service::testing
