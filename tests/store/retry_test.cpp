/*
 * Tests the JSON form of retry failure records, the backoff delay formula, and TransferRetry,
 * which keeps one record under one config key. The TransferRetry tests read time from a
 * ManualClock that starts at kStart and is moved with at(), so next_try values are checked to the
 * second. A record holds a fingerprint, an attempt count and the next try time in unix seconds. A
 * record written under another fingerprint reads as absent, which lets a changed action start
 * again from the first attempt.
 */
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "test_util.h"
#include "vorlix/store/config.h"
#include "vorlix/store/retry.h"

namespace vorlix::store {
namespace {

using testing::open_ok;
using test::TempDir;
using ::testing::EndsWith;

// The fixed clock start; 1700000030 in the expected JSON is this value plus the 30 second base
// delay.
constexpr std::int64_t kStart = 1'700'000'000;
// The prefix "transfer_retry:" followed by 64 characters.
const std::string kKey = "transfer_retry:" + std::string(64, 'a');

TEST(FailureJsonTest, WritesCompactMembersInOrder) {
  // Members are written in a fixed order with no spaces.
  EXPECT_EQ(encode_failure({"fp", 3, 1700000030}), R"({"fingerprint":"fp","attempts":3,"next_try":1700000030})");
  EXPECT_EQ(encode_failure({"a\"b\\c\n\x01é", 0, -5}),
            R"({"fingerprint":"a\"b\\c\n\u0001é","attempts":0,"next_try":-5})");
}

TEST(FailureJsonTest, ReadsMembersInAnyOrderIgnoringOthers) {
  const Failure expected{"fp", 2, -9};
  for (const char* text : {R"({"fingerprint":"fp","attempts":2,"next_try":-9})",
                           " { \"next_try\" : -9 ,\n \"extra\": [1], \"attempts\":2, \"fingerprint\":\"fp\" } "}) {
    auto failure = decode_failure(text);
    ASSERT_TRUE(failure.has_value()) << failure.error();
    EXPECT_EQ(*failure, expected);
  }
  const Failure odd{"a\"b\n", 7, 1};
  // Escaped text survives a round trip.
  EXPECT_EQ(decode_failure(encode_failure(odd)).value(), odd);
}

TEST(FailureJsonTest, RefusesWhatIsNotAFailure) {
  // Refused inputs: empty text, a non-object, a missing next_try, attempts that are negative,
  // 4294967296 (one past the 32-bit range) or fractional, and a fingerprint that is not a string.
  for (const char* text : {"", "[]", "{\"fingerprint\":\"fp\",\"attempts\":2}",
                           "{\"fingerprint\":\"fp\",\"attempts\":-1,\"next_try\":0}",
                           "{\"fingerprint\":\"fp\",\"attempts\":4294967296,\"next_try\":0}",
                           "{\"fingerprint\":\"fp\",\"attempts\":2.0,\"next_try\":0}",
                           "{\"fingerprint\":1,\"attempts\":2,\"next_try\":0}"}) {
    auto failure = decode_failure(text);
    ASSERT_FALSE(failure.has_value()) << text;
    // Every refusal reports the line and column where it stopped.
    EXPECT_THAT(failure.error(), ::testing::MatchesRegex(".* at line [0-9]+ column [0-9]+")) << text;
  }
}

TEST(RetryDelayTest, DoublesFromTheBaseUpToOneHour) {
  struct Case {
    std::uint64_t base;
    std::uint32_t attempts;
    std::uint64_t delay;
  };
  // Half the 64-bit maximum; such huge bases also come out at the 3600 cap.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2;
  // The delay is base × 2^(attempts − 1), capped at 3600. Attempt 7 gives 30 × 64 = 1920, attempt
  // 8 gives 3840, which is cut to 3600. With base 1, attempt 12 gives 2048 and attempt 17 gives
  // 65536, which is cut to 3600. A zero base stays 0, and a 7200 base is capped even at attempt 1.
  const Case cases[] = {{30, 1, 30},    {30, 2, 60},    {30, 3, 120},   {30, 4, 240},     {30, 5, 480},
                        {30, 6, 960},   {30, 7, 1920},  {30, 8, 3600},  {30, 20, 3600},   {1, 12, 2048},
                        {1, 17, 3600},  {1, 100, 3600}, {0, 5, 0},      {huge, 2, 3600},  {huge, 1, 3600},
                        {7200, 1, 3600}};
  for (const Case& c : cases) {
    EXPECT_EQ(retry_delay_secs(c.base, c.attempts), c.delay) << c.base << " x " << c.attempts;
  }
}

class TransferRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_ok(tmp_ / "sync.db");
    ASSERT_TRUE(store_);
    // Built here because it needs the opened store and the clock's address. RetryDelay{30, 0} is
    // 30 seconds and no nanoseconds.
    retry_ = TransferRetry{kKey, "fp1", RetryDelay{30, 0}, store_, &clock_};
  }
  void at(std::int64_t unix_seconds) {
    clock_.set(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
  }
  std::optional<std::string> stored() { return get_config(*store_, kKey).value(); }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
  // Declared before retry_, so its address is valid when SetUp builds retry_.
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kStart))};
  TransferRetry retry_;
};

TEST_F(TransferRetryTest, FirstFailureWaitsTheBaseDelay) {
  // With no stored record, nothing loads and the action is due at once.
  EXPECT_EQ(retry_.load_failure().value(), std::nullopt);
  EXPECT_TRUE(retry_.is_due().value());
  ASSERT_TRUE(retry_.record_failure().has_value());
  // The first failure stores attempts 1 and next_try = 1700000000 + 30.
  EXPECT_EQ(stored(), R"({"fingerprint":"fp1","attempts":1,"next_try":1700000030})");
  at(kStart + 29);
  // At 29 seconds in, the action is not yet due; it becomes due at exactly next_try.
  EXPECT_FALSE(retry_.is_due().value());
  at(kStart + 30);
  EXPECT_TRUE(retry_.is_due().value());
  ASSERT_TRUE(retry_.clear().has_value());
  EXPECT_EQ(stored(), std::nullopt);
  // Clearing an absent record still succeeds.
  EXPECT_TRUE(retry_.clear().has_value());
}

TEST_F(TransferRetryTest, GivesUpAfterTwentyFailures) {
  const std::uint64_t expected_delays[] = {30, 60, 120, 240, 480, 960, 1920, 3600};
  std::int64_t now = kStart;
  for (std::uint32_t attempt = 1; attempt <= 20; ++attempt) {
    ASSERT_TRUE(retry_.is_due().value()) << attempt;
    ASSERT_TRUE(retry_.record_failure().has_value());
    const Failure f = retry_.load_failure().value().value();
    EXPECT_EQ(f.attempts, attempt);
    // min(attempt, 8) − 1 indexes the table, so attempts 8 to 20 all expect 3600. The clock then
    // jumps to each next_try, which keeps every attempt due.
    EXPECT_EQ(f.next_try - now, static_cast<std::int64_t>(expected_delays[std::min<std::uint32_t>(attempt, 8) - 1]));
    now = f.next_try;
    at(now);
  }
  at(now + 365 * 24 * 3600);
  // A year after the twentieth failure, the action is still not due.
  EXPECT_FALSE(retry_.is_due().value());
  // A new version of the action is tried at once and starts again at 1.
  TransferRetry changed = retry_;
  changed.fingerprint = "fp2";
  EXPECT_TRUE(changed.is_due().value());
  ASSERT_TRUE(changed.record_failure().has_value());
  EXPECT_EQ(changed.load_failure().value()->attempts, 1u);
  // The fp2 record now holds the key, so retry_ with fp1 finds no record.
  EXPECT_EQ(retry_.load_failure().value(), std::nullopt);
}

TEST_F(TransferRetryTest, AttemptsSaturateAtTheLargestCount) {
  // 4294967295 is the largest 32-bit count; recording one more failure must leave it there rather
  // than wrap to 0.
  ASSERT_TRUE(set_config(*store_, kKey, R"({"fingerprint":"fp1","attempts":4294967295,"next_try":0})"));
  ASSERT_TRUE(retry_.record_failure().has_value());
  EXPECT_EQ(retry_.load_failure().value()->attempts, 4294967295u);
  EXPECT_FALSE(retry_.is_due().value());
}

TEST_F(TransferRetryTest, ZeroBaseDelayTurnsRecordsOff) {
  // The stored text is unreadable, yet with a zero base it is never read.
  ASSERT_TRUE(set_config(*store_, kKey, "not json"));
  retry_.base_delay = RetryDelay{};
  EXPECT_TRUE(retry_.is_due().value());
  EXPECT_TRUE(retry_.record_failure().has_value());
  // With a zero delay, record_failure writes nothing and the bad text stays.
  EXPECT_EQ(stored(), "not json");
  // Nanoseconds alone make the delay non-zero.
  retry_.base_delay = RetryDelay{0, 1};
  // One nanosecond brings reading back, and the bad text then makes is_due fail.
  EXPECT_FALSE(retry_.is_due().has_value());
}

TEST_F(TransferRetryTest, UnreadableRecordFailsButCanBeCleared) {
  // The record lacks next_try, so it cannot be decoded.
  ASSERT_TRUE(set_config(*store_, kKey, R"({"fingerprint":"fp1","attempts":1})"));
  auto due = retry_.is_due();
  ASSERT_FALSE(due.has_value());
  EXPECT_THAT(due.error(), ::testing::StartsWith("missing field `next_try` at line 1 column"));
  // Recording fails too, and it leaves the undecodable text as it was.
  EXPECT_FALSE(retry_.record_failure().has_value());
  EXPECT_EQ(stored(), R"({"fingerprint":"fp1","attempts":1})");
  // Clearing needs no decoding, so it removes the record and the action is due again.
  ASSERT_TRUE(retry_.clear().has_value());
  EXPECT_TRUE(retry_.is_due().value());
}

TEST_F(TransferRetryTest, StoreErrorsAreReturnedAsTexts) {
  (void)store_->with_connection([](Connection&) -> StoreResult<void> { throw std::runtime_error("boom"); });
  EXPECT_EQ(retry_.is_due().error(), "db verrouillée");
  EXPECT_EQ(retry_.record_failure().error(), "db verrouillée");
  EXPECT_EQ(retry_.clear().error(), "db verrouillée");
}

}  // namespace
}  // namespace vorlix::store
