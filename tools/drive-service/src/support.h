// Small helpers of the drive service: clock, id source, encodings, hashing,
// strict parsing of JSON and form bodies. Not thread-safe unless stated.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "vorlix/encoding.h"
#include "vorlix/hash.h"
#include "vorlix/random.h"
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlix::drive_service {

using Json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

// Service time: the system clock, or a manual clock moved by advance().
// Thread-safe.
class Clock {
 public:
  explicit Clock(std::optional<TimePoint> start);
  TimePoint now() const;
  bool manual() const { return manual_; }
  void advance(std::chrono::microseconds by);

 private:
  mutable std::mutex mu_;
  bool manual_;
  TimePoint time_;
};

// Ids and secrets: from the secure generator, or from a seeded generator
// whose state the caller persists (state()/restore()) so a replay continues.
class IdSource {
 public:
  explicit IdSource(std::uint64_t seed);
  std::string bytes(std::size_t n);
  std::string uuid();                    // version 4 form, lower case
  std::string token(std::size_t bytes);  // base64url of `bytes` random bytes
  bool seeded() const { return seeded_; }
  std::uint64_t state() const { return state_; }
  void restore(std::uint64_t state) { state_ = state; }

 private:
  bool seeded_;
  std::uint64_t state_;
};

// RFC 3339 UTC with microseconds and "+00:00", fixed width, so that text
// order is time order.
std::string format_time(TimePoint t);
std::int64_t unix_seconds(TimePoint t);

// The binary SHA-256 digest (PKCE challenges are its base64url form).
std::string sha256_raw(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
bool equal_constant_time(std::string_view a, std::string_view b);
bool is_hex64(std::string_view s);
std::string lower_ascii(std::string_view s);
bool is_utf8(std::string_view s);
bool is_uuid(std::string_view s);  // canonical lower/upper-case 8-4-4-4-12

// '*' matches a run of characters other than '/'.
bool glob_match(std::string_view pattern, std::string_view text);

// Strict JSON: nlohmann's parser plus refusal of duplicate member names.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// application/x-www-form-urlencoded, fields in order. Fails on a malformed
// escape or on invalid UTF-8.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_form(std::string_view body);
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);
std::string form_encode(std::string_view text);
std::string html_escape(std::string_view text);

}  // namespace vorlix::drive_service
