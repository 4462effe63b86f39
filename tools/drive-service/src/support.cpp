/*
 * Implements the service's small helpers: a clock that reads the system time or a manual time
 * moved only by advance() under a mutex, and an id source that draws bytes from a random source or
 * from a seeded splitmix64 generator whose state advances with each use. uuid() and token() both
 * take their bytes from bytes(), so a seeded source replays the same ids and tokens. The rest are
 * stateless: time formatting, OpenSSL hashing, input checks, glob matching, strict JSON, and form
 * decoding and encoding. parse_form relies on percent_decode, which relies on is_utf8.
 */
#include "support.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <ctime>
#include <set>

namespace vorlix::drive_service {

// With no start time the clock is in system mode, and time_ holds the epoch but is never read.
Clock::Clock(std::optional<TimePoint> start) : manual_(start.has_value()), time_(start.value_or(TimePoint{})) {}

TimePoint Clock::now() const {
  // manual_ never changes after construction, so system mode needs no lock. advance() in that mode
  // moves time_, but now() ignores it.
  if (!manual_) return std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  return time_;
}

void Clock::advance(std::chrono::microseconds by) {
  std::lock_guard lock(mu_);
  time_ += by;
}

// A zero seed selects the unseeded path, so seed 0 can never be replayed.
IdSource::IdSource(std::uint64_t seed) : seeded_(seed != 0), state_(seed) {}

std::string IdSource::bytes(std::size_t n) {
  std::string out(n, '\0');
  // Unseeded calls hand the whole request to random_bytes and leave state_ untouched.
  if (!seeded_) return random_bytes(n);
  // splitmix64: small, fast and good enough for replayable test ids.
  for (std::size_t i = 0; i < n; i += 8) {
    // Each 8-byte block advances state_ once. For n = 20 it advances three times, and the last 4
    // bytes of the third word are dropped.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // Bytes are taken low-order first: byte j holds bits 8j to 8j+7 of z.
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(z >> (8 * j));
  }
  return out;
}

std::string IdSource::uuid() {
  auto b = bytes(16);
  // Sets the version nibble to 4 and the top variant bits to 10. The 13th hex digit is then always
  // '4', and the 17th is one of 8, 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string IdSource::token(std::size_t n) { return base64url_encode(bytes(n)); }

std::string format_time(TimePoint t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  // Division truncates toward zero. One microsecond before the epoch gives secs 0 and frac -1,
  // which becomes secs -1 and frac 999999, formatted as 1969-12-31T23:59:59.999999.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::int64_t unix_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string sha256_raw(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // A length mismatch returns at once. Only equal-length contents are compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 6) {
      n = 1, cp = c & 0x1f;
    } else if ((c >> 4) == 14) {
      n = 2, cp = c & 0x0f;
    } else if ((c >> 3) == 30) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte needs n continuation bytes after it. A lone "\xC3" at the end leaves size - i
    // = 1 <= 1, so it fails.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects overlong forms (C0 80 decodes to 0 < 0x80), values above U+10FFFF, and UTF-16
    // surrogates.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool glob_match(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p[0] == '*') {
    // Lets the star take 0, 1, 2 … characters but never a '/'. "*.js" matches "a.js" but not
    // "x/a.js".
    for (std::size_t i = 0;; ++i) {
      if (glob_match(p.substr(1), t.substr(i))) return true;
      if (i == t.size() || t[i] == '/') return false;
    }
  }
  // Every other pattern character, '?' included, must match literally.
  return !t.empty() && p[0] == t[0] && glob_match(p.substr(1), t.substr(1));
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  // Keeps one key set per open object, so the same name in sibling or nested objects is allowed.
  // Returning true keeps every value.
  auto cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  // A UTF-8 byte order mark is refused before parsing begins.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::unexpected("JSON avec BOM refusé");
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  Json j = Json::parse(text, cb, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected("JSON invalide");
  if (duplicate) return std::unexpected("membre JSON en double");
  return j;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow '%', so a trailing "%4" fails.
      if (text.size() - i < 3) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 'A'. The i += 2 below skips both hex digits.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  // Escapes can spell bytes that are not UTF-8, such as "%FF", and the whole value is then
  // refused.
  if (!is_utf8(out)) return std::nullopt;
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  // An empty body gives no fields. "a=1&" fails, because its empty last pair has no '='.
  if (body.empty()) return fields;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t amp = body.find('&', start);
    std::string_view pair = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::unexpected("champ de formulaire sans '='");
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(pair.substr(eq + 1), true);
    if (!name || !value) return std::unexpected("encodage de formulaire invalide");
    fields.emplace_back(std::move(*name), std::move(*value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return fields;
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Keeps letters, digits and * - . _ unchanged, turns a space into '+', and writes everything
    // else as uppercase %XX. For example "a b/" becomes "a+b%2F".
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // The single quote uses the numeric reference.
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vorlix::drive_service
