#include "vorlix/log_escape.h"

#include <cstdint>

#include <fmt/format.h>

#include "code_points.h"

namespace vorlix {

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
    } else if (c >= 0x80 && c < 0xa0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out += bytes;
    }
  });
  return out;
}

}  // namespace vorlix
