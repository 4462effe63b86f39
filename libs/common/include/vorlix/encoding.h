// base64 (RFC 4648 §4, with padding) and base64url (RFC 4648 §5, without
// padding). Pure functions: thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlix {

// Standard alphabet A-Z a-z 0-9 + /, padded with '=' to a multiple of 4.
std::string base64_encode(std::string_view bytes);

// Alphabet A-Z a-z 0-9 - _, no '=' padding.
std::string base64url_encode(std::string_view bytes);
// Accepts unpadded input (and correctly padded input). Refuses, with nullopt,
// any other character, a length of 4n+1, and non-zero unused trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vorlix
