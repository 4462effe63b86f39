/*
 * Name rules for synced paths: which single names are valid, which are ignored as system or
 * temporary files, how a child path is joined, and the key under which two paths collide.
 * Lower-casing and NFC go through the Unicode helpers only for non-ASCII text; ASCII text gets a
 * byte-wise fold.
 */
#include "vorlix/sync/names.h"

#include <algorithm>
#include <array>

#include "vorlix/unicode.h"

namespace vorlix::sync {
namespace {

// Compares only the first lower_prefix.size() bytes and folds A–Z only in text, so lower_prefix
// must already be lower case.
bool ascii_iequals_prefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// U+0000..U+001F and U+007F..U+009F; in UTF-8 the C1 range is C2 80..C2 9F.
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The Unicode default lower-case mapping; for an ASCII text it is the ASCII one,
// which spares the scan a conversion per name.
std::string lower_case(std::string_view s) {
  if (!is_ascii(s)) return to_lower_full(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> is_valid_name(std::string_view name) {
  // Returns the name unchanged when valid; a name that trims to nothing is rejected.
  if (trim_white_space(name).empty()) return std::nullopt;
  if (name == "." || name == "..") return std::nullopt;
  if (name.size() > 255) return std::nullopt;
  if (name.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  if (has_control_character(name)) return std::nullopt;
  // The equal-size check turns the prefix test into a whole-name match, rejecting the metadata
  // folder's name in any ASCII case.
  if (name.size() == kMetadataDirName.size() && ascii_iequals_prefix(name, kMetadataDirName)) return std::nullopt;
  return std::string(name);
}

bool is_ignored_name(std::string_view name) {
  if (name == "Icon\r" || name == kMetadataDirName) return true;
  if (name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini") return true;
  if (name.starts_with("~$") || name.starts_with(".~lock.")) return true;
  if (name.ends_with('~')) return true;
  static constexpr std::array<std::string_view, 6> kTemporarySuffixes = {".tmp",  ".swp",        ".swx",
                                                                         ".part", ".crdownload", ".download"};
  const std::string lower = lower_case(name);
  if (std::ranges::any_of(kTemporarySuffixes, [&](std::string_view s) { return lower.ends_with(s); })) return true;
  // Unlike is_valid_name, this ignores any name that merely starts with the metadata folder's
  // name, in any ASCII case, including longer names.
  return ascii_iequals_prefix(name, kMetadataDirName);
}

std::string child_rel_path(std::string_view parent, std::string_view name) {
  // An empty parent is the root: "" and "a" give "a", while "dir" and "a" give "dir/a".
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).push_back('/');
  out.append(name);
  return out;
}

std::string collision_key(std::string_view path) {
  // An ASCII text is already in NFC; it is keyed on every path of every pass.
  if (is_ascii(path)) return lower_case(path);
  return to_lower_full(to_nfc(path));
}

}  // namespace vorlix::sync
