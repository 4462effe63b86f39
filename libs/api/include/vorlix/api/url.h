// Absolute URLs as the WHATWG URL standard parses and serialises them, for what
// the address rules need: scheme and host lower-cased, IPv4 hosts in dotted
// decimal (short and hex forms read), IPv6 hosts in brackets and compressed,
// international names through IDNA (UTS #46, hyphen and DNS-length checks off),
// the default port dropped, dot segments resolved, an empty query told apart
// from none, userinfo and fragment kept. Relative references are not parsed.
//
// Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/api/error.h"

namespace vorlix::api {

struct Url {
  std::string scheme;              // lower case, without ':'
  std::string username;            // percent-encoded
  std::optional<std::string> password;
  std::optional<std::string> host;  // serialised: "example.com", "10.0.0.1", "[::1]"
  std::optional<std::uint16_t> port;  // absent when not written or equal to the scheme's default
  std::string path;                // serialised, "/a/b" for special schemes
  std::optional<std::string> query;     // without '?'; "" for a bare '?'
  std::optional<std::string> fragment;  // without '#'

  bool is_special() const;
  // The written port, else the scheme's default (0 when it has none).
  std::uint16_t port_or_default() const;
  // "scheme://host[:port]" for http(s) and the other special schemes with a
  // host; a URL without a host has an opaque origin: nullopt.
  std::optional<std::string> origin() const;
  std::string serialize() const;
};

// Parses an absolute URL. The error is a short English description
// ("relative URL without a base", "invalid port number", ...).
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view input);

// application/x-www-form-urlencoded serialisation of one value: ASCII letters,
// digits and "*-._" unchanged, space as '+', every other byte %XX upper case.
std::string form_urlencode(std::string_view value);
// "a=1&b=2" with both names and values encoded.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& fields);
// The (name, value) pairs of an application/x-www-form-urlencoded text, in
// order and repeats kept: empty pieces skipped, '+' read as a space, %XX
// decoded, bytes that are not UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urldecode_pairs(std::string_view text);

// An id the service gave, made into one path segment: every byte other than
// ASCII letters, digits and "-._~" is percent-encoded ("/" becomes %2F), so an
// id can never reach another path. An empty id, "." and ".." cannot be one
// segment and are refused with ApiError::Other "réponse sans id".
[[nodiscard]] std::expected<std::string, ApiError> path_segment(std::string_view id);

}  // namespace vorlix::api
