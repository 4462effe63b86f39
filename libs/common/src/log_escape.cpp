#include "vorlix/log_escape.h"

#include <cstdint>

#include <fmt/format.h>

#include "code_points.h"

namespace vorlix {
namespace {

// Characters that many viewers take as a line break (U+2028, U+2029) or as an
// order for the text around them (the bidirectional embeddings, overrides and
// isolates): written raw, a name or a reply could fake a line or show a line
// reversed.
bool splits_or_reorders(UChar32 c) {
  return c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string log_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](UChar32 c, std::string_view bytes) {
    if (c < 0) {
      for (const char b : bytes) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(b));
    } else if (c == U'\\') {
      out += "\\\\";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != U'\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(c));
    } else if ((c >= 0x80 && c < 0xa0) || splits_or_reorders(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out += bytes;
    }
  });
  return out;
}

}  // namespace vorlix
