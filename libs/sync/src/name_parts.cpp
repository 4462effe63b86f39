/*
 * Helpers for names: cutting UTF-8 text to a byte limit without splitting a character, making a
 * random version-4 UUID as hex, and tagging a name with a random marker before its extension.
 */
#include "vorlix/sync/name_parts.h"

#include <fmt/format.h>

#include "vorlix/hash.h"
#include "vorlix/random.h"

namespace vorlix::sync {

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string new_uuid_hex() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return to_hex(b);
}

std::string temporary_name(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string tag = random_hex(4);
  // A name without a dot, or with only a leading one like .profile, gets the tag at its end.
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} (déplacement {})", name, tag);
  return fmt::format("{} (déplacement {}){}", name.substr(0, dot), tag, name.substr(dot));
}

}  // namespace vorlix::sync
