// Relative paths inside a space: '/'-separated byte strings, compared byte for
// byte, taken as written (empty parts and trailing slashes are not tidied).
// Pure text functions, thread-safe, except create_parent_folders, is_gone,
// file_holding_a_folder_of and flush_folders (the disk, through the Mirror). Internal to the engine.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "vorlix/store/mirror.h"

namespace vorlix::sync {

// How many folders hold the path: its count of '/' (0 at the top level).
std::size_t path_depth(std::string_view path);

// No '/' in the path: its folder is the top of the space.
bool is_top_level(std::string_view path);

// The text before the last '/': "", the top of the space, for a top-level path.
std::string_view parent_path(std::string_view path);

// The text after the last '/', or the whole path.
std::string_view last_name(std::string_view path);

// `path` is `folder` or lies somewhere under it ("a/b" under "a", "ab" not).
bool is_at_or_under(std::string_view path, std::string_view folder);

// `path` lies under `folder` and is not `folder` itself.
bool is_strictly_under(std::string_view path, std::string_view folder);

// Whether `path` lies strictly under a member of `folders`: only the texts
// ending just before one of its '/' can hold it, so each is looked up instead
// of comparing every member.
bool is_strictly_under_any(const std::unordered_set<std::string_view>& folders, std::string_view path);

// Whether `path` is a member of `folders` or lies under one (looked up as above).
bool is_at_or_under_any(const std::unordered_set<std::string_view>& folders, std::string_view path);

// The first folder holding `path` (a text ending just before one of its '/',
// "" before a leading one) for which `pred` answers true, the outermost first;
// nothing when none does.
template <typename Pred>
std::optional<std::string_view> outermost_folder_where(std::string_view path, Pred pred) {
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (pred(path.substr(0, slash))) return path.substr(0, slash);
  }
  return std::nullopt;
}

// The same, the nearest folder first.
template <typename Pred>
std::optional<std::string_view> nearest_folder_where(std::string_view path, Pred pred) {
  for (auto slash = path.rfind('/'); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
    if (pred(path.substr(0, slash))) return path.substr(0, slash);
  }
  return std::nullopt;
}

// Creates the folders that hold `path` (none for a top-level path), as
// Mirror::create_dir_all does; answers its error.
store::FileResult<void> create_parent_folders(const store::Mirror& mirror, std::string_view path);

// The folder of `path`, outermost first, whose name a regular file holds on
// disk; nullopt when the walk meets none before a missing folder or another
// kind of item.
std::optional<std::string> file_holding_a_folder_of(const store::Mirror& mirror, std::string_view path);

// Nothing can stand at the relative `path`, which a look answered with `e`: it
// is missing, or a file holds the name of one of its folders. Any other
// failure (a symbolic link on the way included) leaves the question open.
bool is_gone(const store::Mirror& mirror, std::string_view path, const store::FileError& e);

// Flushes each folder of `folders` (paths in the space, "" for its top) once,
// so that the names changed in it are on disk; answers the folders whose
// flush failed, each with the failure's text.
std::map<std::string, std::string> flush_folders(const store::Mirror& mirror, const std::set<std::string>& folders);

}  // namespace vorlix::sync
