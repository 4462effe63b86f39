// Downloads against the local drive service and against scripted replies,
// and content hashing of open files.
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "transfer_fixture.h"
#include "vorlix/api/download.h"
#include "vorlix/api/hash_file.h"
#include "vorlix/hash.h"

namespace vorlix::api {
namespace {

using namespace std::chrono_literals;
using testing::DriveFixture;
using testing::kStreamPattern;
using testing::open_ro;
using testing::open_rw;
using testing::pattern_bytes;
using testing::read_file;
using testing::ScriptedServer;
using test::TempDir;
using testing::write_file;

// Builds a flag that is already set or clear; an empty CancelFlag{} leaves that slot with no flag
// at all.
CancelFlag flag(bool value = false) { return std::make_shared<std::atomic<bool>>(value); }

TEST(HashFile, HashesWholeFileFromItsStartAndStopsOnEitherFlag) {
  TempDir dir;
  const auto empty = dir.path() / "empty";
  const auto big = dir.path() / "big";
  write_file(empty, "");
  // Three mebibytes plus 17 bytes, so the whole-file result is checked on a large file whose size
  // is not a round number.
  const std::string content = pattern_bytes(3 * 1'048'576 + 17);
  write_file(big, content);

  EXPECT_EQ(hash_file(open_ro(empty), {}).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A handle left at its end (after an earlier read) is rewound.
  auto fd = open_ro(big);
  // With the offset at the end, hashing from the current position would cover nothing; the
  // expected digest shows hash_file seeks back to the start.
  ASSERT_GT(::lseek(fd.get(), 0, SEEK_END), 0);
  EXPECT_EQ(hash_file(std::move(fd), {}).value(), sha256_hex(content));

  // Each flag is tried alone and is already set before hashing starts; either one stops the hash
  // with the same cancellation text.
  for (const auto& [cancel, stop] : {std::pair{flag(true), CancelFlag{}}, std::pair{CancelFlag{}, flag(true)}}) {
    auto stopped = hash_file(open_ro(big), cancel, stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "SYNC_CANCELLED: calcul d’empreinte interrompu");
  }

  // A descriptor that cannot be read (a folder) fails with the read's text.
  auto folder = hash_file(store::UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)), {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "lecture: Is a directory (os error 21)");
}

TEST(ContentRange, StrictReading) {
  struct Case {
    const char* text;
    std::optional<ContentRange> want;
  };
  // Only the lowercase word bytes, one space and unsigned first-last/total with first ≤ last <
  // total are accepted, up to the 64-bit maximum and with an optional plus sign; an unknown total,
  // overflow, a capital, extra spaces, trailing characters or a missing part all give nullopt.
  const Case cases[] = {
      {"bytes 3-9/10", ContentRange{3, 9, 10}},
      {"bytes +3-+9/+10", ContentRange{3, 9, 10}},
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, 18446744073709551614ull, 18446744073709551615ull}},
      {"bytes 0-1/18446744073709551616", std::nullopt},
      {"bytes 3-9/*", std::nullopt},
      {"Bytes 3-9/10", std::nullopt},
      {"bytes  3-9/10", std::nullopt},
      {"bytes 9-3/10", std::nullopt},
      {"bytes 3-10/10", std::nullopt},
      {"bytes -3-9/10", std::nullopt},
      {"bytes 3-9/10 ", std::nullopt},
      {"bytes 3-/10", std::nullopt},
      {"bytes +-9/10", std::nullopt},
      {"bytes 3-9", std::nullopt},
      {"bytes 3-9/10\x01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.text), c.want) << c.text;
}

class DownloadFromDrive : public ::testing::Test {
 protected:
  DriveFixture drive;
  TempDir dir;
  std::filesystem::path partial = dir.path() / "partial";
  drive_service::SpaceRef space;

  // Counts GET requests on the stream path over the whole test, so callers compare values taken
  // before and after.
  std::size_t stream_requests() const { return drive.service.request_count("GET", kStreamPattern); }
};

TEST_F(DownloadFromDrive, CutInTheMiddleThenResumedFromThePartialFile) {
  const std::string content = pattern_bytes(600'000);
  auto item = drive.service.create_file(space, std::nullopt, "a.bin", content);
  ASSERT_TRUE(item) << item.error();

  drive_service::Fault cut;
  cut.kind = drive_service::Fault::Kind::Cut;
  cut.method = "GET";
  cut.path = kStreamPattern;
  // The connection drops after 250 000 body bytes, partway through the 600 000-byte file.
  cut.cut_after = 250'000;
  drive.service.inject(cut);
  auto first = download_to_file(*drive.api, item->id, item->content_hash, content.size(), {}, open_rw(partial));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().error().kind(), ApiError::Kind::Network);
  const std::string kept = read_file(partial);
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), content.size());
  // What was written before the cut is an exact prefix of the content.
  EXPECT_EQ(kept, content.substr(0, kept.size()));

  // Mark the kept prefix: only a resumed download (Range from its end) keeps it.
  std::string marked = kept;
  marked[0] = static_cast<char>(~marked[0]);
  write_file(partial, marked);
  // No hash is given, so the prefix cannot be checked and is kept as it is; the flipped first byte
  // surviving shows the rest was fetched from the prefix's end.
  auto resumed = download_to_file(*drive.api, item->id, std::nullopt, content.size(), {}, open_rw(partial));
  ASSERT_TRUE(resumed) << resumed.error().error().text();
  // The result is the full file size, not the number of bytes fetched by this call.
  EXPECT_EQ(*resumed, content.size());
  EXPECT_EQ(read_file(partial), marked + content.substr(kept.size()));

  // With the hash known, the marked file is proved wrong, emptied and fetched whole.
  auto proved = download_to_file(*drive.api, item->id, item->content_hash, content.size(), {}, open_rw(partial));
  ASSERT_TRUE(proved) << proved.error().error().text();
  EXPECT_EQ(read_file(partial), content);
}

TEST_F(DownloadFromDrive, CompleteFileWithRightHashNeedsNoRequest) {
  const std::string content = pattern_bytes(1000);
  auto item = drive.service.create_file(space, std::nullopt, "a.bin", content);
  ASSERT_TRUE(item);
  write_file(partial, content);
  std::string upper = item->content_hash;
  // An upper-case hash still matches, so the hash comparison ignores case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto done = download_to_file(*drive.api, item->id, upper, content.size(), {}, open_rw(partial));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 1000u);
  // A partial file of the full size whose hash matches is accepted without any stream request.
  EXPECT_EQ(stream_requests(), 0u);
}

TEST_F(DownloadFromDrive, OldCompleteCopyGets416ThenTheNewContent) {
  const std::string before = pattern_bytes(5000, 1);
  const std::string after = pattern_bytes(5000, 2);
  auto item = drive.service.create_file(space, std::nullopt, "a.bin", before);
  ASSERT_TRUE(item);
  write_file(partial, before);
  auto edited = drive.service.edit_file(space, item->id, after);
  ASSERT_TRUE(edited);

  // The old copy already has the full 5000 bytes but a different hash; a ranged request from its
  // end is answered 416 before the whole file is fetched.
  auto done = download_to_file(*drive.api, item->id, edited->content_hash, after.size(), {}, open_rw(partial));
  ASSERT_TRUE(done) << done.error().error().text();
  EXPECT_EQ(read_file(partial), after);
  EXPECT_EQ(stream_requests(), 2u);  // from the end (416), then whole
}

TEST_F(DownloadFromDrive, WrongHashThreeTimesLeavesAnEmptyFile) {
  const std::string content = pattern_bytes(4000);
  auto item = drive.service.create_file(space, std::nullopt, "a.bin", content);
  ASSERT_TRUE(item);
  // Sixty-four hex digits that match this content, so every fetch fails its check.
  const std::string wrong(64, 'a');
  auto failed = download_to_file(*drive.api, item->id, wrong, content.size(), {}, open_rw(partial));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error().text(), "empreinte inattendue pour " + item->id);
  EXPECT_EQ(read_file(partial), "");
  // Three whole fetches are tried before giving up, and the file ends empty rather than holding
  // the unverified bytes.
  EXPECT_EQ(stream_requests(), 3u);
}

TEST_F(DownloadFromDrive, StatusesAfterTheirRetries) {
  const std::string content = pattern_bytes(100);
  auto item = drive.service.create_file(space, std::nullopt, "a.bin", content);
  ASSERT_TRUE(item);
  struct Case {
    int status;
    int count;
    ApiError::Kind kind;
    std::size_t requests;
  };
  // count is how many requests the fault answers and requests how many stream requests should
  // follow: 416 and 401 are retried up to three requests, 404 and 503 fail after one, and the
  // Other case only marks the run where two 416 replies come before the content.
  for (const Case c : {Case{416, 3, ApiError::Kind::UnexpectedStatus, 3}, Case{401, 3, ApiError::Kind::SessionExpired, 3},
                       Case{404, 1, ApiError::Kind::Rejected, 1}, Case{503, 1, ApiError::Kind::UnexpectedStatus, 1},
                       Case{416, 2, ApiError::Kind::Other, 0}}) {
    // Faults left by the previous case are cleared and the counter is read first, since both carry
    // over between iterations.
    drive.service.clear_faults();
    const std::size_t before = stream_requests();
    drive_service::Fault fault;
    fault.method = "GET";
    fault.path = kStreamPattern;
    fault.status = c.status;
    fault.count = c.count;
    drive.service.inject(fault);
    // An empty partial file makes every case start a whole download.
    write_file(partial, "");
    auto result = download_to_file(*drive.api, item->id, item->content_hash, content.size(), {}, open_rw(partial));
    if (c.kind == ApiError::Kind::Other) {
      // Two refusals then the content: the third request succeeds.
      ASSERT_TRUE(result) << result.error().error().text();
      EXPECT_EQ(stream_requests() - before, 3u);
      continue;
    }
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error().error().kind(), c.kind) << c.status;
    EXPECT_EQ(stream_requests() - before, c.requests) << c.status;
  }
}

TEST_F(DownloadFromDrive, CancelFlagStopsTheBody) {
  const std::string content = pattern_bytes(1000);
  auto item = drive.service.create_file(space, std::nullopt, "a.bin", content);
  ASSERT_TRUE(item);
  // The cancel flag is already set when the call starts, so the download fails with the
  // cancellation text instead of completing.
  auto result = download_to_file(*drive.api, item->id, std::nullopt, content.size(), flag(true), open_rw(partial));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error().text(), "SYNC_CANCELLED: téléchargement interrompu");
}

// Replies the drive service never sends, for a 10-byte file of which the
// partial file holds "abc".
class DownloadLyingReplies : public ::testing::Test {
 protected:
  DriveFixture drive;
  ScriptedServer server;
  // The fixture builds the client, but aims it at the scripted server's address instead of the
  // drive service.
  ApiClient api = drive.client_for(server.base_url());
  TempDir dir;
  std::filesystem::path partial = dir.path() / "partial";

  // Sets a status, an optional Content-Range and a body that httplib sends with a Content-Length.
  static void fixed(httplib::Response& res, int status, std::string body, std::optional<std::string> range = {}) {
    res.status = status;
    if (range) res.set_header("Content-Range", *range);
    res.set_content(std::move(body), "application/octet-stream");
  }
  // A body without a declared length.
  static void unsized(httplib::Response& res, int status, std::string body) {
    res.status = status;
    // A chunked body has no Content-Length, so its size only shows when the stream ends.
    res.set_chunked_content_provider("application/octet-stream", [body](std::size_t, httplib::DataSink& sink) {
      sink.write(body.data(), body.size());
      sink.done();
      return true;
    });
  }
};

TEST_F(DownloadLyingReplies, EachLieGivesItsErrorAndNoCorruptFile) {
  using Res = httplib::Response;
  struct Case {
    const char* name;
    std::function<void(Res&)> reply;
    std::string error;      // empty: success
    std::string left;       // the partial file afterwards
  };
  // Checks on status and headers fail before any write and leave "abc" as it was; a whole 200
  // reply replaces the file; an overlong unsized body leaves the file empty, while a short one
  // keeps the nine bytes received.
  const Case cases[] = {
      {"resumed", [](Res& r) { fixed(r, 206, "defghij", "bytes 3-9/10"); }, "", "abcdefghij"},
      {"whole", [](Res& r) { fixed(r, 200, "ABCDEFGHIJ"); }, "", "ABCDEFGHIJ"},
      {"range from 0", [](Res& r) { fixed(r, 206, "abcdefghij", "bytes 0-9/10"); }, "Content-Range incohérent", "abc"},
      {"range short", [](Res& r) { fixed(r, 206, "defghi", "bytes 3-8/10"); }, "Content-Range incohérent", "abc"},
      {"other total", [](Res& r) { fixed(r, 206, "defghij", "bytes 3-9/11"); }, "Content-Range incohérent", "abc"},
      {"star total", [](Res& r) { fixed(r, 206, "defghij", "bytes 3-9/*"); }, "Content-Range invalide", "abc"},
      {"capital", [](Res& r) { fixed(r, 206, "defghij", "Bytes 3-9/10"); }, "Content-Range invalide", "abc"},
      {"reversed", [](Res& r) { fixed(r, 206, "defghij", "bytes 9-3/10"); }, "Content-Range invalide", "abc"},
      {"no range", [](Res& r) { fixed(r, 206, "defghij"); }, "Content-Range invalide", "abc"},
      {"length not range", [](Res& r) { fixed(r, 206, "defghi", "bytes 3-9/10"); },
       "Content-Length ne correspond pas au range", "abc"},
      {"announced size", [](Res& r) { fixed(r, 200, "ABCDEFGHIJK"); }, "taille annoncée différente du fichier attendu",
       "abc"},
      {"longer body", [](Res& r) { unsized(r, 200, "ABCDEFGHIJK"); }, "réponse plus longue que le fichier attendu", ""},
      {"shorter body", [](Res& r) { unsized(r, 200, "ABCDEFGHI"); }, "réponse tronquée par rapport au fichier attendu",
       "ABCDEFGHI"},
      {"oversized error", [](Res& r) { fixed(r, 404, std::string(70'000, 'x')); }, "requête refusée", "abc"},
      {"error text", [](Res& r) { fixed(r, 409, R"({"error":"conflit"})"); }, "conflit", "abc"},
  };
  for (const auto& c : cases) {
    write_file(partial, "abc");
    server.set([&](const httplib::Request&, Res& res) { c.reply(res); });
    auto result = download_to_file(api, "f1", std::nullopt, 10, {}, open_rw(partial));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().error().text();
      EXPECT_EQ(*result, 10u) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      // A JSON error field in the reply body becomes the message, while the 70 000-byte 404 body
      // gives only the generic refusal text.
      EXPECT_EQ(result.error().error().text(), c.error) << c.name;
    }
    EXPECT_EQ(read_file(partial), c.left) << c.name;
    // Three bytes are kept, so each case sends one request asking for bytes=3-, with no retry even
    // on failure.
    EXPECT_EQ(server.ranges(), std::vector<std::string>{"bytes=3-"}) << c.name;
  }

  // An empty partial file asks for the whole file, without a Range header.
  write_file(partial, "");
  server.set([](const httplib::Request&, Res& res) { fixed(res, 200, "0123456789"); });
  ASSERT_TRUE(download_to_file(api, "f1", std::nullopt, 10, {}, open_rw(partial)));
  // "(none)" is what the server records for a request without a Range header.
  EXPECT_EQ(server.ranges(), std::vector<std::string>{"(none)"});

  // A partial file longer than the remote file is emptied before the request.
  server.set([](const httplib::Request&, Res& res) { fixed(res, 200, "0123456789"); });
  write_file(partial, "0123456789abc");
  ASSERT_TRUE(download_to_file(api, "f1", std::nullopt, 10, {}, open_rw(partial)));
  EXPECT_EQ(read_file(partial), "0123456789");
  EXPECT_EQ(server.ranges(), std::vector<std::string>{"(none)"});
}

TEST_F(DownloadLyingReplies, StalledBodyIsAbandonedPromptlyAndThePartialFileKept) {
  // Shared with the server's thread, which may still be leaving the stall
  // when the test ends.
  struct Stall {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto stall = std::make_shared<Stall>();
  server.set([stall](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream", [stall](std::size_t offset, httplib::DataSink& sink) {
      // The first call sends five bytes; any later call blocks for up to 30 s until released, then
      // ends the stream by returning false.
      if (offset == 0) return sink.write("01234", 5);
      std::unique_lock lock(stall->mu);
      stall->cv.wait_for(lock, 30s, [&] { return stall->release; });
      return false;
    });
  });
  write_file(partial, "");
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point set_at;
  std::thread setter([&] {
    // Let the first five bytes arrive and be written.
    for (int i = 0; i < 200 && read_file(partial).size() < 5; ++i) std::this_thread::sleep_for(10ms);
    // A further 50 ms lets the client sit waiting on the stalled body before the flag is set.
    std::this_thread::sleep_for(50ms);
    set_at = std::chrono::steady_clock::now();
    abandon->store(true);
  });
  // The last argument is the abandon flag, which this test sets while the body is stalled; it is
  // separate from the cancel flag.
  auto result = download_to_file(api, "f1", std::nullopt, 10, {}, open_rw(partial), abandon);
  const auto returned_at = std::chrono::steady_clock::now();
  setter.join();
  {
    std::lock_guard lock(stall->mu);
    stall->release = true;
  }
  stall->cv.notify_all();
  ASSERT_FALSE(result);
  // The failure is marked abandoned, and the five bytes already written stay in the partial file
  // for a later resume.
  EXPECT_TRUE(result.error().abandoned());
  EXPECT_EQ(read_file(partial), "01234");
  // The stall lasts 30 s; the transfer polls its flag every 100 ms.
  EXPECT_LT(returned_at - set_at, 1s);
}

}  // namespace
}  // namespace vorlix::api
