/*
 * Tracks the backoff of one transfer in a config entry: TransferRetry keeps a Failure
 * (fingerprint, attempt count, next allowed unix time) under its key as JSON. is_due tells whether
 * a try may start, record_failure counts a failed try and pushes next_try out by an exponential
 * delay, and clear removes the record. A stored record whose fingerprint differs from this
 * transfer's is ignored, so a changed transfer starts again at attempt 1. A zero base_delay turns
 * the backoff off entirely.
 */
#include "vorlix/store/retry.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorlix/json.h"
#include "vorlix/store/config.h"

namespace vorlix::store {

std::string encode_failure(const Failure& failure) {
  // Invalid UTF-8 in the fingerprint is replaced rather than thrown on. dump yields a quoted JSON
  // string ready for the format below.
  const std::string fingerprint =
      nlohmann::json(failure.fingerprint).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format(R"({{"fingerprint":{},"attempts":{},"next_try":{}}})", fingerprint, failure.attempts,
                     failure.next_try);
}

// Fails with the parser's or reader's message unless the text is an object with a string
// fingerprint, a u32 attempts and an i64 next_try.
std::expected<Failure, std::string> decode_failure(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  auto reader = json::ObjectReader::from(*value, "struct Failure");
  if (!reader) return std::unexpected(reader.error());
  auto fingerprint = reader->string("fingerprint");
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto attempts = reader->u32("attempts");
  if (!attempts) return std::unexpected(attempts.error());
  auto next_try = reader->i64("next_try");
  if (!next_try) return std::unexpected(next_try.error());
  return Failure{std::move(*fingerprint), *attempts, *next_try};
}

std::uint64_t retry_delay_secs(std::uint64_t base_secs, std::uint32_t attempts) {
  // The delay doubles with each attempt after the first, up to 2^16 times the base. Base 30 gives
  // 30, 60 and 120 for attempts 1, 2 and 3; attempt 0 counts as 1.
  const unsigned shift = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 16);
  std::uint64_t delay = 0;
  // A product past 64 bits saturates, and the RETRY_MAX_DELAY_SECS cap is then applied.
  if (__builtin_mul_overflow(base_secs, std::uint64_t{1} << shift, &delay)) {
    delay = std::numeric_limits<std::uint64_t>::max();
  }
  return std::min(delay, RETRY_MAX_DELAY_SECS);
}

std::expected<std::optional<Failure>, std::string> TransferRetry::load_failure() const {
  auto stored = get_config(*store, key);
  if (!stored) return std::unexpected(stored.error().text());
  if (!*stored) return std::optional<Failure>();
  auto failure = decode_failure(**stored);
  if (!failure) return std::unexpected(failure.error());
  // A record for another fingerprint reads as no record.
  if (failure->fingerprint != fingerprint) return std::optional<Failure>();
  return std::optional<Failure>(std::move(*failure));
}

std::expected<bool, std::string> TransferRetry::is_due() const {
  if (base_delay.is_zero()) return true;
  auto failure = load_failure();
  if (!failure) return std::unexpected(failure.error());
  if (!*failure) return true;
  // From RETRY_GIVE_UP_ATTEMPTS attempts on, the transfer is never due until clear() runs or the
  // fingerprint changes.
  if ((*failure)->attempts >= RETRY_GIVE_UP_ATTEMPTS) return false;
  return clock->unix_seconds() >= (*failure)->next_try;
}

std::expected<void, std::string> TransferRetry::record_failure() const {
  if (base_delay.is_zero()) return {};
  auto failure = load_failure();
  if (!failure) return std::unexpected(failure.error());
  // The first failure is attempt 1; later ones add one, stopping at the u32 maximum.
  std::uint32_t attempts = 1;
  if (*failure) {
    attempts = (*failure)->attempts;
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
  }
  // The delay is at most 3600 s, so it always fits; the sum saturates at the
  // far end of time rather than wrapping into the past.
  const auto delay = static_cast<std::int64_t>(retry_delay_secs(base_delay.secs, attempts));
  std::int64_t next_try = 0;
  if (__builtin_add_overflow(clock->unix_seconds(), delay, &next_try)) {
    next_try = std::numeric_limits<std::int64_t>::max();
  }
  auto written = set_config(*store, key, encode_failure(Failure{fingerprint, attempts, next_try}));
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<void, std::string> TransferRetry::clear() const {
  auto deleted = delete_config(*store, key);
  if (!deleted) return std::unexpected(deleted.error().text());
  return {};
}

}  // namespace vorlix::store
