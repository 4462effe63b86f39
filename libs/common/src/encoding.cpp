/*
 * Converts bytes to and from Base64 text. Both encoders share one routine that packs each 3 input
 * bytes into four 6-bit indices and picks characters from the chosen table. The standard form uses
 * `+/` and pads with `=`, while the URL form uses `-_` and leaves padding off. Decoding reads only
 * the URL table, accepts at most two correct `=` at the end, and returns nullopt for any text that
 * a canonical encoder could not have produced.
 */
#include "vorlix/encoding.h"

#include <array>
#include <cstdint>

namespace vorlix {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character of the URL table to its 6-bit value, or -1 for anything else. `+`, `/` and `=`
// are all -1, so the decoder refuses standard-table text.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Reserves the padded length. For example, 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // The 1 or 2 leftover bytes are placed at the top of a 24-bit group. For one byte 'A' (0x41), v
  // = 0x410000, which gives indices 16 and 16, so the output is "QQ".
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
  if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  // One leftover byte gets "==" and two get "=". A result of "QQ==" for 'A' is 4 characters.
  if (pad) out.append(3 - rest, '=');
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kAlphabet, false); }

std::optional<std::string> base64url_decode(std::string_view text) {
  // Strip correct padding only: the padded length must be a multiple of 4.
  if (!text.empty() && text.back() == '=') {
    // Padding is allowed only when the whole text is a multiple of 4 long. "QQ==" passes, but
    // "QQ=" is refused.
    if (text.size() % 4 != 0) return std::nullopt;
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '=') text.remove_suffix(1);
  }
  // A single character left over holds only 6 bits, which is not enough for a byte, so lengths
  // such as 5 cannot be valid.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int s = sextet(c);
    if (s < 0) return std::nullopt;
    // Shifting acc left drops its high bits, which is harmless. Only the low `bits` bits that are
    // still pending are ever read.
    acc = (acc << 6) | std::uint32_t(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Emits the top 8 of the pending bits. For "QQ", acc is 1040 after the second character,
      // bits becomes 4, and 1040 >> 4 = 0x41 gives 'A'.
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Unused low bits of the last character must be zero (canonical encoding).
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace vorlix
