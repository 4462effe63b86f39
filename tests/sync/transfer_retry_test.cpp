// Retry keys and fingerprints are stored, so their texts are checked byte for
// byte (digests computed independently of this code base).
#include "vorlix/sync/transfer_retry.h"

#include "apply_fixture.h"

namespace vorlix::sync::testing {
namespace {

class TransferRetryTest : public ApplyFixture {};

TEST_F(TransferRetryTest, KeysAndFingerprintsAreFixedTexts) {
  write("docs/a.txt", "hello");
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("docs/a.txt").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  const std::string decomposed = "e\xcc\x81t\xc3\xa9.txt";  // e + U+0301, then a precomposed é
  RemoteView remote;
  remote["r1"] = RemoteItem{7, false, "docs/a.txt", "a.txt", "p1", "2026-03-04T17:05:00Z", "abc", false};
  remote["u1"] = RemoteItem{2, false, decomposed, decomposed, std::nullopt, "t", std::nullopt, false};

  EXPECT_EQ(local_meta_debug(*engine_, "docs/a.txt"),
            "Some((5, Some(SystemTime { tv_sec: 1700000000, tv_nsec: 123456789 })))");
  EXPECT_EQ(local_meta_debug(*engine_, "docs/missing.txt"), "None");
  EXPECT_EQ(remote_item_debug(remote, std::string("r1")),
            "Some(RemoteItem { size: Some(7), is_dir: false, rel_path: Some(\"docs/a.txt\"), name: \"a.txt\", "
            "parent_id: Some(\"p1\"), updated_at: \"2026-03-04T17:05:00Z\", hash: Some(\"abc\"), deleted: false })");
  EXPECT_EQ(remote_item_debug(remote, std::string("absent")), "None");
  EXPECT_EQ(remote_item_debug(remote, std::nullopt), "None");

  struct Case {
    PlanAction action;
    std::string key;
    std::string fingerprint;
  };
  const Case cases[] = {
      {DownloadEdit{"r1", "docs/a.txt", "abc"},
       "transfer_retry:50e44ace8d481dcfcc33b8f4d20c43d27fa209af6abb403f73cecdc3a5486ea3",
       "25fcbbb0f0ec20aca2c1e2b33c52cf18ee1213d3cad9cc5aebb05ab7ca31e69a"},
      // A new file never names a remote item, even when one sits at its path.
      {UploadNew{decomposed}, "transfer_retry:9fd9fb76655410c6de57e445bc06415ad5c44cd5f3b02dfd99252f1c2e0e35fc",
       "19ff84fb4d9bf240420ca72193586a53ce3e125d96d8ddbcf38581ae6bff4172"},
      {Conflict{"c1", "x \"y\".txt", std::nullopt},
       "transfer_retry:1b408517fb2b294b6eab9fa9112b86ce22d0dcd1a3b039bb6a65c5978450249f",
       "da4e86e24bf0831f5bdfe15b36d8b77d4799c287a3baf654cd9ce16e43e2c453"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plan_action_debug(c.action));
    auto retry = build_transfer_retry(*engine_, c.action, remote);
    ASSERT_TRUE(retry) << retry.error();
    EXPECT_EQ(retry->key, c.key);
    EXPECT_EQ(retry->fingerprint, c.fingerprint);
    EXPECT_EQ(retry->base_delay.secs, 30u);
    EXPECT_EQ(retry->store, store_);
  }

  // Touching the file makes any old record stale.
  const auto before = build_transfer_retry(*engine_, cases[0].action, remote)->fingerprint;
  set_mtime("docs/a.txt", 1700000001);
  EXPECT_NE(build_transfer_retry(*engine_, cases[0].action, remote)->fingerprint, before);
}

TEST_F(TransferRetryTest, NoMirrorFailsWithItsReason) {
  engine_->mirror = std::unexpected(std::string("miroir inaccessible: disparu"));
  auto retry = build_transfer_retry(*engine_, UploadNew{"a.txt"}, {});
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error(), "miroir inaccessible: disparu");
  auto applied = apply({UploadNew{"a.txt"}}, {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "miroir inaccessible: disparu");
}

// A record that is not a retry record stops the step at the first action with its key.
TEST_F(TransferRetryTest, UnreadableRecordStopsTheApplyStep) {
  write("a.txt", "a");
  ASSERT_TRUE(store::set_config(*store_, transfer_retry_key("up", "a.txt"), "[1]"));
  auto applied = apply({UploadNew{"a.txt"}, ForgetEntry{"x"}}, {});
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().text().find("expected struct Failure at line 1 column"), std::string::npos) << applied.error().text();
  EXPECT_FALSE(service_.find({}, "a.txt"));
}

// A zero base delay turns the records off: every action is due and nothing is written.
TEST_F(TransferRetryTest, ZeroBaseDelayWritesNoRecord) {
  engine_->retry_base_delay = std::chrono::milliseconds(0);
  engine_->upload_settle_delay = std::chrono::hours(1);
  write("a.txt", "a");
  for (int pass = 0; pass < 2; ++pass) {
    auto applied = apply({UploadNew{"a.txt"}}, {});
    ASSERT_TRUE(applied) << applied.error().text();
  }
  EXPECT_EQ(report_.errors, 2u);
  EXPECT_FALSE(retry_record(transfer_retry_key("up", "a.txt")));
}

}  // namespace
}  // namespace vorlix::sync::testing
