// Transfer retry records: exponential back-off (capped at one hour) and give-up
// after 20 attempts for one version of a transfer action, stored as JSON under a
// "transfer_retry:" config key of the space store.
// Errors: display texts: a store failure's StoreError::text(), or, for a
// stored record that does not decode, decode_failure's reader text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/store/store.h"
#include "vorlix/time.h"

namespace vorlix::store {

// The stored record: {"fingerprint":"…","attempts":N,"next_try":T}.
struct Failure {
  std::string fingerprint;
  std::uint32_t attempts = 0;
  std::int64_t next_try = 0;  // Unix seconds

  bool operator==(const Failure&) const = default;
};

inline constexpr std::uint32_t RETRY_GIVE_UP_ATTEMPTS = 20;
inline constexpr std::uint64_t RETRY_MAX_DELAY_SECS = 3600;

// Compact JSON, members in the order above.
std::string encode_failure(const Failure& failure);
// Members in any order, other members ignored; the error is the reader's text
// ("... at line L column C").
[[nodiscard]] std::expected<Failure, std::string> decode_failure(std::string_view text);
// base_secs × 2^min(attempts − 1, 16), saturating, capped at 3600.
std::uint64_t retry_delay_secs(std::uint64_t base_secs, std::uint32_t attempts);

// A duration as whole seconds and nanoseconds.
struct RetryDelay {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool is_zero() const { return secs == 0 && nanos == 0; }
};

// The retry context of one transfer action. `clock` gives "now" (tests pass a
// ManualClock); it must outlive the TransferRetry.
struct TransferRetry {
  std::string key;          // "transfer_retry:" + 64 hex digits
  std::string fingerprint;  // the version of the action
  RetryDelay base_delay;    // zero turns the records off
  std::shared_ptr<Store> store;
  const Clock* clock = &system_clock();

  // The record that applies to this fingerprint, or nullopt.
  [[nodiscard]] std::expected<std::optional<Failure>, std::string> load_failure() const;
  [[nodiscard]] std::expected<bool, std::string> is_due() const;
  [[nodiscard]] std::expected<void, std::string> record_failure() const;
  [[nodiscard]] std::expected<void, std::string> clear() const;
};

}  // namespace vorlix::store
