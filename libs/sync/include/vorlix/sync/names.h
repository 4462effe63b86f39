// Name rules shared by the whole engine. Pure text functions; thread-safe.
// These judge and join names that come from the folder or the service;
// name_parts.h holds the pieces of the names the engine makes up itself.
// Errors: none (is_valid_name answers the reason a name is refused, as a value).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlix::sync {

// The metadata folder at the root of every space folder.
inline constexpr std::string_view kMetadataDirName = ".vorlix";

// The name itself (unchanged, untrimmed) when it can be one component of a
// local path; nothing when it is blank, "." or "..", longer than 255 bytes,
// holds '/', '\\' or a control character (C0, DEL, C1), or is the metadata
// folder's name in any ASCII letter case.
std::optional<std::string> is_valid_name(std::string_view name);

// True for names never synchronised in either direction: system litter, editor
// lock and temporary files, partial downloads and the metadata folder.
bool is_ignored_name(std::string_view name);

// "parent/name", or "name" when the parent is the top of the space (empty).
std::string child_rel_path(std::string_view parent, std::string_view name);

// The folded form two colliding paths share: NFC, then the full Unicode
// lower-case mapping (not normalised again).
std::string collision_key(std::string_view path);

}  // namespace vorlix::sync
