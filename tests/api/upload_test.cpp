// Uploads: the records and bodies, the simple road and the chunked sessions
// with their store rows, against the local drive service.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transfer_fixture.h"
#include "vorlix/api/upload.h"
#include "vorlix/hash.h"
#include "vorlix/store/upload_sessions.h"
#include "vorlix/time.h"

namespace vorlix::api {

// gtest looks this overload up by argument-dependent lookup, so it must sit in UploadFailure's
// namespace; assertion messages then show debug() text instead of raw bytes.
void PrintTo(const UploadFailure& failure, std::ostream* os) { *os << failure.debug(); }

namespace {

using namespace std::chrono_literals;
using testing::DriveFixture;
using testing::open_ro;
using testing::pattern_bytes;
using test::TempDir;
using testing::write_file;

// 2^20 bytes.
constexpr std::uint64_t kMiB = 1'048'576;

// Every reply text in these tests is valid JSON; the helper unwraps the parse result so cases can
// be written as plain strings.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

TEST(UploadRecords, WriteAckReading) {
  struct Case {
    const char* reply;
    std::optional<WriteAck> want;  // nullopt: "réponse sans id"
  };
  // Extra fields are ignored; an empty or null content_hash becomes none; a hexadecimal hash is
  // lowered; a non-hex one such as "H" is kept as is; a non-string updated_at reads as empty. The
  // reply must be an object whose id is a non-empty string.
  const Case cases[] = {
      {R"({"id":"f1","updated_at":"t","content_hash":"h","x":1})", WriteAck{"f1", "t", "h"}},
      {R"({"id":"f1","content_hash":""})", WriteAck{"f1", "", std::nullopt}},
      {R"({"id":"f1","content_hash":"AB09cD"})", WriteAck{"f1", "", "ab09cd"}},  // hexadecimal in lower case
      {R"({"id":"f1","content_hash":"H"})", WriteAck{"f1", "", "H"}},
      {R"({"id":"f1","updated_at":5,"content_hash":null})", WriteAck{"f1", "", std::nullopt}},
      {R"({"id":5})", std::nullopt},
      {R"({"id":""})", std::nullopt},  // an empty id could name nothing in a later path
      {R"({"updated_at":"t"})", std::nullopt},
      {R"(["f1"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ack = parse_write_ack(parsed(c.reply));
    if (c.want) {
      ASSERT_TRUE(ack) << c.reply;
      EXPECT_EQ(*ack, *c.want) << c.reply;
    } else {
      ASSERT_FALSE(ack) << c.reply;
      EXPECT_EQ(ack.error().text(), "réponse sans id") << c.reply;
    }
  }
}

TEST(UploadRecords, FailureFromApiErrorAndItsDebugText) {
  struct Case {
    ApiError error;
    UploadFailure want;
    const char* debug;
  };
  // Precondition ignores the 412 body, Rejected keeps the message but not the status, and session
  // expiry and rate limiting both become Other with fixed texts. debug() quotes the text, escaping
  // quotes, backslashes and newlines.
  const Case cases[] = {
      {ApiError::precondition_failed(parsed(R"({"id":"x"})")), UploadFailure::precondition(), "Precondition"},
      {ApiError::rejected(409, "nom \"pris\""), UploadFailure::rejected("nom \"pris\""), R"(Rejected("nom \"pris\""))"},
      {ApiError::session_expired(), UploadFailure::other("session expirée, reconnexion requise"),
       R"(Other("session expirée, reconnexion requise"))"},
      {ApiError::other("a\\b\nc"), UploadFailure::other("a\\b\nc"), R"(Other("a\\b\nc"))"},
      {ApiError::rate_limited(), UploadFailure::other("limite de requêtes atteinte"),
       R"(Other("limite de requêtes atteinte"))"},
  };
  for (const auto& c : cases) {
    const UploadFailure got = upload_failure_from_api_error(c.error);
    EXPECT_EQ(got, c.want) << c.debug;
    EXPECT_EQ(got.debug(), c.debug);
  }
}

TEST(UploadRecords, MultipartBodyByteForByte) {
  UploadTarget target;
  target.name = "a\"b\nc\r.txt";
  target.content_hash = "ABC";
  target.folder = "d1";
  // The content holds a NUL byte, so the file part must be copied by length, not as a C string.
  const std::string body = build_upload_form("BOUNDARY", target, std::string("x\0y", 3));
  // The quote, LF and CR of the filename are percent-encoded as %22, %0A and %0D, so they cannot
  // end the header line. Parts come in the order file, content_hash, create_only, folder, then the
  // closing boundary ending in "--".
  const std::string want = "--BOUNDARY\r\n"
                           "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b%0Ac%0D.txt\"\r\n"
                           "\r\n"
                           "x" + std::string(1, '\0') + "y\r\n"
                           "--BOUNDARY\r\n"
                           "Content-Disposition: form-data; name=\"content_hash\"\r\n"
                           "\r\n"
                           "ABC\r\n"
                           "--BOUNDARY\r\n"
                           "Content-Disposition: form-data; name=\"create_only\"\r\n"
                           "\r\n"
                           "true\r\n"
                           "--BOUNDARY\r\n"
                           "Content-Disposition: form-data; name=\"folder\"\r\n"
                           "\r\n"
                           "d1\r\n"
                           "--BOUNDARY--\r\n";
  EXPECT_EQ(body, want);

  // A replacement names the file and never sends create_only; an expected
  // version alone sends neither.
  target.folder.reset();
  // With a file_id set the form names the file, followed by the expected version.
  target.file_id = "f1";
  target.expected_updated_at = "t1";
  const std::string replace = build_upload_form("B", target, "");
  EXPECT_NE(replace.find("name=\"content_hash\"\r\n\r\nABC\r\n--B\r\nContent-Disposition: form-data; "
                         "name=\"file_id\"\r\n\r\nf1\r\n--B\r\nContent-Disposition: form-data; "
                         "name=\"expected_updated_at\"\r\n\r\nt1\r\n--B--\r\n"),
            std::string::npos);
  target.file_id.reset();
  // An expected version without a file_id sends neither create_only nor file_id.
  const std::string versioned = build_upload_form("B", target, "");
  EXPECT_EQ(versioned.find("create_only"), std::string::npos);
  EXPECT_EQ(versioned.find("file_id"), std::string::npos);
}

TEST(UploadRecords, FingerprintAndInitBody) {
  UploadTarget target;
  target.name = "é\"\x01.txt";
  target.content_hash = "ABC";
  target.file_id = "f1";
  EXPECT_EQ(upload_fingerprint(target, 1'700'000'000'123'456'789),
            sha256_hex("[\"ABC\",\"é\\\"\\u0001.txt\",null,\"f1\",null,1700000000123456789]"));
  EXPECT_EQ(upload_fingerprint(target, std::nullopt),
            sha256_hex("[\"ABC\",\"é\\\"\\u0001.txt\",null,\"f1\",null,null]"));
  // The init body lists its keys in alphabetical order. create_only is false because a file_id is
  // set, and total_size is 8 × 1,048,576 = 8,388,608.
  EXPECT_EQ(chunked_init_body(target, 8 * kMiB),
            "{\"content_hash\":\"ABC\",\"content_type\":\"application/octet-stream\",\"create_only\":false,"
            "\"expected_updated_at\":null,\"file_id\":\"f1\",\"filename\":\"é\\\"\\u0001.txt\",\"folder\":null,"
            "\"total_size\":8388608}");
  // Every member of the request, and the file's time, changes the fingerprint.
  const std::string base = upload_fingerprint(target, 5);
  // The unary + turns each captureless lambda into a plain function pointer, so the braced list
  // has a single element type to deduce.
  for (auto change : {+[](UploadTarget& t) { t.content_hash = "abc"; }, +[](UploadTarget& t) { t.name = "x"; },
                      +[](UploadTarget& t) { t.folder = "d"; }, +[](UploadTarget& t) { t.file_id.reset(); },
                      +[](UploadTarget& t) { t.expected_updated_at = "t"; }}) {
    UploadTarget changed = target;
    change(changed);
    EXPECT_NE(upload_fingerprint(changed, 5), base);
  }
  // The same target with another mtime, or with none, must also give another fingerprint, so a
  // file touched since the row was saved never matches it.
  EXPECT_NE(upload_fingerprint(target, 6), base);
  EXPECT_NE(upload_fingerprint(target, std::nullopt), base);
}

TEST(UploadRecords, ChunkedInitReading) {
  struct Case {
    const char* reply;
    std::string error;  // empty: accepted
  };
  // Part sizes from 1 up to 67,108,864 (64 MiB) are accepted; 0 and 64 MiB + 1 are refused.
  // Missing fields or fields of the wrong type give the JSON reader's own message after the
  // prefix.
  const Case cases[] = {
      {R"({"upload_id":"u1","part_size":67108864,"x":1})", ""},
      {R"({"upload_id":"u1","part_size":1})", ""},
      {R"({"upload_id":"u1","part_size":0})", "taille de part serveur invalide"},
      {R"({"upload_id":"u1","part_size":67108865})", "taille de part serveur invalide"},
      {R"({"upload_id":"","part_size":8})", "réponse sans id"},
      {R"({"part_size":8})", "init chunké invalide: missing field `upload_id` at line 1 column 15"},
      {R"({"upload_id":"u1","part_size":-1})", "init chunké invalide: invalid value: integer, expected u64 at line 1 column 32"},
      {"null", "init chunké invalide: invalid type: null, expected struct ChunkedInit at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto init = parse_chunked_init(parsed(c.reply));
    if (c.error.empty()) {
      EXPECT_TRUE(init) << c.reply;
    } else {
      ASSERT_FALSE(init) << c.reply;
      EXPECT_EQ(init.error().text(), c.error) << c.reply;
    }
  }
}

// A drive service offering 1 MiB parts, a signed-in client, a space store and
// a folder for the files to upload.
class UploadToDrive : public ::testing::Test {
 protected:
  // 1 MiB parts make an 8 MiB file eight parts, so part-level faults can target a part in the
  // middle.
  static drive_service::Options options() {
    drive_service::Options o;
    o.chunk_part_size = kMiB;
    return o;
  }

  DriveFixture drive{options()};
  TempDir dir;
  // Each test gets its own store file in its own temporary directory, so saved upload sessions
  // never leak between tests.
  std::shared_ptr<store::Store> db = store::open_store((dir.path() / "sync.db").string()).value();
  drive_service::SpaceRef space;

  struct Local {
    store::UniqueFd fd;
    UploadSource source;
    UploadTarget target;
    std::string content;
  };

  // A local file of `size` bytes described as the upload step would.
  Local local_file(const std::string& name, std::uint64_t size, unsigned seed = 1) {
    Local l;
    l.content = pattern_bytes(size, seed);
    const auto path = dir.path() / name;
    write_file(path, l.content);
    l.fd = open_ro(path);
    struct stat st {};
    ::fstat(l.fd.get(), &st);
    // The mtime is taken from the open descriptor, matching what the upload code compares to
    // detect a changed file.
    l.source = UploadSource{l.fd.get(), name, size, timespec_to_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
    l.target.name = name;
    l.target.content_hash = sha256_hex(l.content);
    return l;
  }

  // A default CancelFlag is never set, so the upload runs to its end.
  UploadResult upload(const Local& l, const CancelFlag& abandon = {}) {
    return upload_file(*drive.api, *db, l.source, l.target, abandon);
  }

  std::size_t count(const std::string& method, const std::string& path) const {
    return drive.service.request_count(method, path);
  }
  // The drive service counts requests by method and path; a "*" segment counts every session id or
  // part number.
  std::size_t inits() const { return count("POST", "/api/v1/drive/upload/chunked/init/"); }
  std::size_t parts() const { return count("PUT", "/api/v1/drive/upload/chunked/*/parts/*/"); }
  std::size_t simples() const { return count("POST", "/api/v1/drive/upload/"); }
  std::optional<store::UploadSession> row(const std::string& rel_path) {
    return store::load_upload_session(*db, rel_path).value();
  }
  // The next `times` requests matching the method and path are answered with `status` and `body`
  // instead of the service's own reply.
  void fail_next(const std::string& method, const std::string& path, int status, int times = 1,
                 std::string body = {}) {
    drive_service::Fault f;
    f.method = method;
    f.path = path;
    f.status = status;
    f.count = times;
    f.body = std::move(body);
    drive.service.inject(f);
  }
  void expect_on_drive(const WriteAck& ack, const std::string& content) {
    EXPECT_EQ(drive.service.content(space, ack.id).value(), content);
    // The hash the service reports must be the lower-case SHA-256 of the uploaded content.
    EXPECT_EQ(ack.content_hash, sha256_hex(content));
  }
};

TEST_F(UploadToDrive, SimpleRoadUploadsWholeContentFromAnyPosition) {
  auto l = local_file("a.txt", 1000);
  // The caller hashed the file and left it at its end; the hash comes in upper case.
  ASSERT_GT(::lseek(l.fd.get(), 0, SEEK_END), 0);
  // The ack is still compared against the lower-case sha256_hex of the content, so the upper-case
  // hash must be normalized somewhere along the upload.
  for (auto& c : l.target.content_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto ack = upload(l);
  ASSERT_TRUE(ack) << ack.error().failure().debug();
  expect_on_drive(*ack, l.content);
  EXPECT_EQ(simples(), 1u);
  EXPECT_EQ(inits(), 0u);

  // Replacing it: a stale version is refused with Precondition, the current one accepted.
  auto edit = local_file("a2.txt", 2000, 2);
  edit.target.name = "a.txt";
  edit.target.file_id = ack->id;
  // A version in the past, which the service cannot hold for this file.
  edit.target.expected_updated_at = "2000-01-01T00:00:00.000000+00:00";
  auto stale = upload(edit);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().failure(), UploadFailure::precondition());
  // The version the first upload reported is current, so the replacement is accepted and keeps the
  // same id.
  edit.target.expected_updated_at = ack->updated_at;
  auto replaced = upload(edit);
  ASSERT_TRUE(replaced) << replaced.error().failure().debug();
  EXPECT_EQ(replaced->id, ack->id);
  expect_on_drive(*replaced, edit.content);

  // An empty file goes the simple road with an empty file part.
  auto empty = local_file("empty.txt", 0);
  auto created = upload(empty);
  ASSERT_TRUE(created) << created.error().failure().debug();
  expect_on_drive(*created, "");
}

TEST_F(UploadToDrive, SimpleRoadRefusesContentOtherThanTheHashedOne) {
  auto grown = local_file("g.bin", kChunkedUploadThreshold + 1);
  // A size of 10 picks the simple road, yet the file holds more bytes than that, which the upload
  // reports as a changed file.
  grown.source.size = 10;  // what the caller saw before the file grew
  auto a = upload(grown);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().file_changed());

  auto changed = local_file("c.bin", 100);
  // A hash that does not match the bytes read is also reported as a changed file.
  changed.target.content_hash = sha256_hex("other");
  auto b = upload(changed);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().file_changed());
  // Neither case posted anything, so both checks come before the request is sent.
  EXPECT_EQ(simples(), 0u);
}

TEST_F(UploadToDrive, SimpleRoadRepliesAndTheirFailures) {
  auto l = local_file("a.txt", 10);
  // The first attempt gets a 401; the client refreshes its tokens and retries once, hence two
  // simple posts.
  drive.service.expire_access_tokens();
  auto ack = upload(l);
  ASSERT_TRUE(ack) << ack.error().failure().debug();
  EXPECT_EQ(simples(), 2u);

  // Two 401s in a row use up the single retry and end as an expired session.
  fail_next("POST", "/api/v1/drive/upload/", 401, 2);
  auto twice = upload(l);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().failure(), UploadFailure::other("session expirée, reconnexion requise"));

  // A 409 with a JSON error gives Rejected with that error's message.
  fail_next("POST", "/api/v1/drive/upload/", 409, 1, R"({"error":"nom déjà pris"})");
  auto refused = upload(l);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure(), UploadFailure::rejected("nom déjà pris"));

  drive_service::Fault oversized;
  oversized.kind = drive_service::Fault::Kind::Oversized;
  oversized.method = "POST";
  oversized.path = "/api/v1/drive/upload/";
  oversized.status = 200;
  // A 200 reply whose body is 65,537 bytes is refused as too large rather than parsed.
  oversized.oversized_bytes = 65'537;
  drive.service.inject(oversized);
  auto too_big = upload(l);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().failure(), UploadFailure::other("réponse serveur trop volumineuse"));
}

// Init replies the drive service never sends: ids that are not one path
// segment, part sizes out of range.
TEST(ChunkedUploadLyingReplies, IdsStayOneSegmentAndBadPartSizesSaveNothing) {
  DriveFixture drive;
  testing::ScriptedServer server;
  // The client keeps the fixture's signed-in session but sends its requests to the scripted
  // server.
  ApiClient api = drive.client_for(server.base_url());
  TempDir dir;
  auto db = store::open_store((dir.path() / "sync.db").string()).value();
  // Exactly the threshold size, which takes the chunked road; with the scripted 8 MiB part size it
  // is a single part.
  const std::string content = pattern_bytes(kChunkedUploadThreshold);
  write_file(dir.path() / "big.bin", content);
  auto fd = open_ro(dir.path() / "big.bin");
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  const UploadSource source{fd.get(), "big.bin", content.size(), timespec_to_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  // Only the name and hash are set: a new file with no folder or version.
  const UploadTarget target{"big.bin", sha256_hex(content), {}, {}, {}};

  std::string init_reply;
  server.set([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/init/")) {
      res.set_content(init_reply, "application/json");
    } else if (req.path.ends_with("/complete/")) {
      res.set_content(R"({"id":"f1"})", "application/json");
    }
  });
  // An upload_id containing "/" and ".." must stay one path segment: the requests show it
  // percent-encoded as ..%2Fa%2Fb in the part and completion paths.
  init_reply = R"({"upload_id":"../a/b","part_size":8388608})";
  auto ack = upload_file(api, *db, source, target);
  ASSERT_TRUE(ack) << ack.error().failure().debug();
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"POST /api/v1/drive/upload/chunked/init/",
                                                          "PUT /api/v1/drive/upload/chunked/..%2Fa%2Fb/parts/1/",
                                                          "POST /api/v1/drive/upload/chunked/..%2Fa%2Fb/complete/"}));

  for (const auto& [reply, error] : {std::pair{R"({"upload_id":"u1","part_size":0})", "taille de part serveur invalide"},
                                     std::pair{R"({"upload_id":"u1","part_size":67108865})", "taille de part serveur invalide"},
                                     std::pair{R"({"upload_id":"","part_size":8388608})", "réponse sans id"}}) {
    init_reply = reply;
    server.clear_log();
    auto refused = upload_file(api, *db, source, target);
    ASSERT_FALSE(refused) << reply;
    EXPECT_EQ(refused.error().failure(), UploadFailure::other(error));
    // Each refused init reply stops the upload before any part is sent.
    EXPECT_EQ(server.requests().size(), 1u) << reply;  // the init only
    // A refused init saves no session row, so a later call starts over instead of reusing bad
    // values.
    EXPECT_FALSE(store::load_upload_session(*db, "big.bin").value()) << reply;
  }
}

TEST_F(UploadToDrive, ExactlyEightMebibytesGoesChunked) {
  auto l = local_file("big.bin", kChunkedUploadThreshold);
  auto ack = upload(l);
  ASSERT_TRUE(ack) << ack.error().failure().debug();
  expect_on_drive(*ack, l.content);
  EXPECT_EQ(simples(), 0u);
  EXPECT_EQ(inits(), 1u);
  // 8 MiB in 1 MiB parts gives eight part requests and no simple upload.
  EXPECT_EQ(parts(), 8u);
  // A completed upload deletes its session row.
  EXPECT_FALSE(row("big.bin"));
}

TEST_F(UploadToDrive, InterruptedChunkedUploadResumesWithTheMissingPartsOnly) {
  // 9 MiB + 100 bytes in 1 MiB parts rounds up to 10 parts, the last holding 100 bytes.
  auto l = local_file("big.bin", 9 * kMiB + 100);  // 10 parts
  fail_next("PUT", "/api/v1/drive/upload/chunked/*/parts/4/", 500);
  auto first = upload(l);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().failure().text().starts_with("réponse inattendue du serveur (500)"))
      << first.error().failure().debug();
  auto saved = row("big.bin");
  ASSERT_TRUE(saved);
  // Parts 1 to 3 succeeded before part 4 failed, and each accepted part was recorded.
  EXPECT_EQ(saved->parts_done, (std::vector<std::uint32_t>{1, 2, 3}));
  // The row keeps the request's fingerprint, size and part size, which a later call checks before
  // reusing it.
  EXPECT_EQ(saved->file_hash, upload_fingerprint(l.target, l.source.mtime));
  EXPECT_EQ(saved->total_size, static_cast<std::int64_t>(l.source.size));
  EXPECT_EQ(saved->part_size, static_cast<std::int64_t>(kMiB));

  // A new call (as after a restart of the process) sends parts 4 to 10 only.
  auto resumed = upload(l);
  ASSERT_TRUE(resumed) << resumed.error().failure().debug();
  expect_on_drive(*resumed, l.content);
  EXPECT_EQ(inits(), 1u);
  // 3 parts before the failure, the failed part 4, then parts 4 to 10 (seven) on resume: no new
  // init and part 1 never sent again.
  EXPECT_EQ(parts(), 3u + 1u + 7u);
  EXPECT_EQ(count("PUT", "/api/v1/drive/upload/chunked/*/parts/1/"), 1u);
  EXPECT_FALSE(row("big.bin"));
}

TEST_F(UploadToDrive, ForgottenSessionRestartsOnce) {
  auto l = local_file("big.bin", 8 * kMiB);
  // A 404 on a part means the service no longer knows the session.
  fail_next("PUT", "/api/v1/drive/upload/chunked/*/parts/2/", 404);
  auto ack = upload(l);
  ASSERT_TRUE(ack) << ack.error().failure().debug();
  expect_on_drive(*ack, l.content);
  EXPECT_EQ(inits(), 2u);
  // Parts 1 and 2 of the first session, then all eight in the restarted one.
  EXPECT_EQ(parts(), 2u + 8u);

  // A 410 hits part 1 of the first session and again of the restarted one; the restart happens
  // only once, so the second fault ends the upload and deletes the row.
  fail_next("PUT", "/api/v1/drive/upload/chunked/*/parts/*/", 410, 2);
  auto twice = upload(l);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().failure(), UploadFailure::other("session d'upload expirée"));
  EXPECT_FALSE(row("big.bin"));

  // A 404 on the completion, repeated after the restart, ends as Rejected with the body's error
  // text, and the row is deleted.
  fail_next("POST", "/api/v1/drive/upload/chunked/*/complete/", 404, 2, R"({"error":"session inconnue"})");
  auto completion = upload(l);
  ASSERT_FALSE(completion);
  EXPECT_EQ(completion.error().failure(), UploadFailure::rejected("session inconnue"));
  EXPECT_FALSE(row("big.bin"));
}

TEST_F(UploadToDrive, RefusalsOfPartsAndCompletion) {
  auto l = local_file("big.bin", 8 * kMiB);
  // A part refused with 412: Precondition, and the row keeps the accepted parts.
  fail_next("PUT", "/api/v1/drive/upload/chunked/*/parts/3/", 412, 1, R"({"current":{"id":"x"}})");
  auto part = upload(l);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().failure(), UploadFailure::precondition());
  ASSERT_TRUE(row("big.bin"));
  EXPECT_EQ(row("big.bin")->parts_done, (std::vector<std::uint32_t>{1, 2}));

  // The completion refused with 412: Precondition, and the row is gone.
  fail_next("POST", "/api/v1/drive/upload/chunked/*/complete/", 412);
  // This call resumes the saved row, sends parts 3 to 8 and is refused at the completion; a
  // refused completion deletes the row.
  auto completion = upload(l);
  ASSERT_FALSE(completion);
  EXPECT_EQ(completion.error().failure(), UploadFailure::precondition());
  EXPECT_FALSE(row("big.bin"));

  // A stale expected version, as the service itself judges it.
  auto ack = upload(l);
  ASSERT_TRUE(ack) << ack.error().failure().debug();
  auto stale = local_file("big2.bin", 8 * kMiB, 3);
  stale.target.file_id = ack->id;
  stale.target.expected_updated_at = "2000-01-01T00:00:00.000000+00:00";
  auto refused = upload(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().failure(), UploadFailure::precondition());
}

TEST_F(UploadToDrive, FileChangedWhileSentIsNotCompleted) {
  auto l = local_file("big.bin", 8 * kMiB);
  // The recorded mtime is 1 ns off the file's real one, so the upload takes the file as changed
  // after hashing.
  l.source.mtime = *l.source.mtime - 1;
  auto result = upload(l);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().file_changed());
  EXPECT_FALSE(row("big.bin"));
  // No completion was sent, so the service never assembles parts of a changed file.
  EXPECT_EQ(count("POST", "/api/v1/drive/upload/chunked/*/complete/"), 0u);
}

// Parts read after the file changed are of another state than the hashed
// one: a call that stops on a refused part with the file changed keeps no
// session, so no later call sends the rest beside them.
TEST_F(UploadToDrive, FileChangedBeforeAPartFailsKeepsNoSession) {
  auto l = local_file("big.bin", 8 * kMiB);
  l.source.mtime = *l.source.mtime - 1;
  fail_next("PUT", "/api/v1/drive/upload/chunked/*/parts/3/", 503);
  auto result = upload(l);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().file_changed());
  EXPECT_FALSE(row("big.bin"));
  // Parts 1 and 2 succeeded and part 3 was refused; no row is kept for those parts.
  EXPECT_EQ(parts(), 3u);
}

TEST_F(UploadToDrive, SavedRowIsReusedOnlyWhenItStillMatches) {
  auto l = local_file("big.bin", 8 * kMiB);
  const std::string future = format_rfc3339_utc(system_clock().now() + 1h);
  const auto size = static_cast<std::int64_t>(l.source.size);
  using Row = store::UploadSession;
  struct Case {
    const char* name;
    // Each change makes a row that would otherwise be reused fail one check: expiry, readable
    // expiry, size, fingerprint of the request or of the file time, or the presence of a
    // fingerprint.
    std::function<void(Row&)> change;  // of a row that would be reused
  };
  const Case cases[] = {
      {"expired", [](Row& r) { r.expires_at = format_rfc3339_utc(system_clock().now() - 1s); }},
      {"unreadable expiry", [](Row& r) { r.expires_at = "demain"; }},
      {"other size", [](Row& r) { r.total_size += 1; }},
      {"other request", [](Row& r) { r.file_hash = std::string(64, '0'); }},
      {"other file time", [&l](Row& r) { r.file_hash = upload_fingerprint(l.target, *l.source.mtime - 1); }},
      {"no fingerprint", [](Row& r) { r.file_hash.reset(); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    l.target.name = fmt::format("big-{}.bin", i++);  // each case creates a new remote file
    // The row is keyed by the source name "big.bin" while target.name changes, so the fingerprint
    // is recomputed for each case's target.
    Row saved{"old", "big.bin", size, kMiB, {1}, upload_fingerprint(l.target, l.source.mtime), future};
    c.change(saved);
    ASSERT_TRUE(store::save_upload_session(*db, saved));
    const std::size_t inits_before = inits();
    auto ack = upload(l);
    ASSERT_TRUE(ack) << c.name << ": " << ack.error().failure().debug();
    // Each rejected row leads to a fresh init, and the successful upload leaves no row behind.
    EXPECT_EQ(inits() - inits_before, 1u) << c.name;
    EXPECT_FALSE(row("big.bin")) << c.name;
  }

  // A matching row whose every part is done goes straight to the completion:
  // its session is unknown to the service, so the completion's 404 restarts it.
  l.target.name = "big-last.bin";
  // All eight parts are marked done, so the upload goes straight to completing u-gone.
  ASSERT_TRUE(store::save_upload_session(
      *db, {"u-gone", "big.bin", size, kMiB, {1, 2, 3, 4, 5, 6, 7, 8}, upload_fingerprint(l.target, l.source.mtime),
            future}));
  const std::size_t parts_before = parts();
  auto ack = upload(l);
  ASSERT_TRUE(ack) << ack.error().failure().debug();
  EXPECT_EQ(count("POST", "/api/v1/drive/upload/chunked/u-gone/complete/"), 1u);
  // The completion's 404 restarts the session, which sends all eight parts again.
  EXPECT_EQ(parts() - parts_before, 8u);
  expect_on_drive(*ack, l.content);
}

TEST_F(UploadToDrive, OutOfRangeSavedPartSizeIsDeletedBeforeFailing) {
  auto l = local_file("big.bin", 8 * kMiB);
  const std::string future = format_rfc3339_utc(system_clock().now() + 1h);
  const std::string fingerprint = upload_fingerprint(l.target, l.source.mtime);
  const auto size = static_cast<std::int64_t>(l.source.size);
  // Zero, a negative value, and one past kMaxPartSize are each out of range for a saved part size.
  for (std::int64_t part_size : {std::int64_t{0}, std::int64_t{-5}, std::int64_t(kMaxPartSize + 1)}) {
    ASSERT_TRUE(store::save_upload_session(*db, {"u1", "big.bin", size, part_size, {}, fingerprint, future}));
    auto result = upload(l);
    ASSERT_FALSE(result) << part_size;
    EXPECT_EQ(result.error().failure(), UploadFailure::other("taille de part serveur invalide"));
    // The bad row is deleted rather than left to fail every later call.
    EXPECT_FALSE(row("big.bin")) << part_size;
  }
  // These failures happen before any init is sent.
  EXPECT_EQ(inits(), 0u);

  // A part count beyond 32 bits fails the same way (a sparse 5 GiB file in 1-byte parts).
  const auto sparse = dir.path() / "sparse.bin";
  write_file(sparse, "");
  // truncate makes a 5 GiB sparse file without writing its bytes.
  ASSERT_EQ(::truncate(sparse.c_str(), 5ll << 30), 0);
  auto fd = open_ro(sparse);
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  UploadSource source{fd.get(), "sparse.bin", 5ull << 30, timespec_to_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  UploadTarget target{"sparse.bin", std::string(64, 'a'), {}, {}, {}};
  // At 1-byte parts, 5 × 2^30 = 5,368,709,120 parts exceed the 4,294,967,295 a 32-bit count holds.
  ASSERT_TRUE(store::save_upload_session(*db, {"u2", "sparse.bin", static_cast<std::int64_t>(source.size), 1, {},
                                                  upload_fingerprint(target, source.mtime), future}));
  auto overflow = upload_file(*drive.api, *db, source, target);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().failure(), UploadFailure::other("taille de part serveur invalide"));
  EXPECT_FALSE(row("sparse.bin"));
}

TEST_F(UploadToDrive, AbandonedChunkedUploadKeepsItsSessionForAResume) {
  auto l = local_file("big.bin", 8 * kMiB);
  drive_service::Fault stall;
  stall.kind = drive_service::Fault::Kind::Delay;
  stall.method = "PUT";
  stall.path = "/api/v1/drive/upload/chunked/*/parts/3/";
  // The service holds part 3 for 3 s.
  stall.delay = 3s;
  drive.service.inject(stall);

  auto abandon = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point set_at;
  std::thread setter([&] {
    // Polls up to 1000 × 10 ms = 10 s for the row to show parts 1 and 2 done; the extra 50 ms then
    // lets part 3 start before the flag is set.
    for (int i = 0; i < 1000; ++i) {
      auto r = store::load_upload_session(*db, "big.bin");
      if (r && *r && (*r)->parts_done.size() == 2) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    set_at = std::chrono::steady_clock::now();
    abandon->store(true);
  });
  auto result = upload(l, abandon);
  const auto returned_at = std::chrono::steady_clock::now();
  setter.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().abandoned());
  // Returning well within the 3 s stall shows the flag cuts short the request in flight rather
  // than waiting for it.
  EXPECT_LT(returned_at - set_at, 1s);  // the stalled part lasts 3 s
  ASSERT_TRUE(row("big.bin"));
  // An abandoned upload keeps its row with the parts already accepted.
  EXPECT_EQ(row("big.bin")->parts_done, (std::vector<std::uint32_t>{1, 2}));

  auto resumed = upload(l);
  ASSERT_TRUE(resumed) << resumed.error().failure().debug();
  expect_on_drive(*resumed, l.content);
  // The resume reuses the saved session, so there is still only one init.
  EXPECT_EQ(inits(), 1u);
}

}  // namespace
}  // namespace vorlix::api
