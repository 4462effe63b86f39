/*
 * Implements the path helpers: pure text tests on '/'-separated relative paths, set lookups that
 * walk a path's folders with outermost_folder_where, and disk helpers through a store::Mirror.
 * is_gone relies on file_holding_a_folder_of to tell an ENOTDIR caused by a file in a folder's
 * place from other failures, and flush_folders syncs every listed folder.
 */
#include "rel_path.h"

#include <algorithm>
#include <cerrno>

namespace vorlix::sync {

std::size_t path_depth(std::string_view path) { return static_cast<std::size_t>(std::ranges::count(path, '/')); }

bool is_top_level(std::string_view path) { return path.find('/') == std::string_view::npos; }

std::string_view parent_path(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_at_or_under(std::string_view path, std::string_view folder) {
  return path == folder || is_strictly_under(path, folder);
}

bool is_strictly_under(std::string_view path, std::string_view folder) {
  // The '/' check keeps a sibling with the same prefix out: "a/b" under "a" passes (3 > 1, prefix
  // "a", '/' at index 1), while "ab" fails at index 1. With folder "", only a path starting with
  // '/' counts.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool is_strictly_under_any(const std::unordered_set<std::string_view>& folders, std::string_view path) {
  // An empty set holds nothing, so the walk over the path's folders is skipped.
  if (folders.empty()) return false;
  return outermost_folder_where(path, [&](std::string_view folder) { return folders.contains(folder); }).has_value();
}

bool is_at_or_under_any(const std::unordered_set<std::string_view>& folders, std::string_view path) {
  return folders.contains(path) || is_strictly_under_any(folders, path);
}

store::FileResult<void> create_parent_folders(const store::Mirror& mirror, std::string_view path) {
  if (is_top_level(path)) return {};
  return mirror.create_dir_all(parent_path(path));
}

std::optional<std::string> file_holding_a_folder_of(const store::Mirror& mirror, std::string_view path) {
  std::optional<std::string> file;
  // The walk stops at the first folder of the path that is not a folder on disk.
  outermost_folder_where(path, [&](std::string_view folder) {
    auto meta = mirror.symlink_metadata(folder);
    if (meta && meta->is_file()) file = std::string(folder);
    // Answering true stops the walk: a missing folder, a file (recorded just above) or any other
    // non-folder item ends it, so only folders that exist are looked inside.
    return !meta || !meta->is_dir();
  });
  return file;
}

bool is_gone(const store::Mirror& mirror, std::string_view path, const store::FileError& e) {
  if (e.is_not_found()) return true;
  return e.kind() == store::FileError::Kind::Os && e.os_code() == ENOTDIR &&
         file_holding_a_folder_of(mirror, path).has_value();
}

std::map<std::string, std::string> flush_folders(const store::Mirror& mirror, const std::set<std::string>& folders) {
  std::map<std::string, std::string> failed;
  for (const std::string& folder : folders) {
    // A failed flush is recorded and the loop goes on, so every folder is tried once.
    if (auto flushed = mirror.sync_dir(folder); !flushed) failed.emplace(folder, flushed.error().text());
  }
  return failed;
}

}  // namespace vorlix::sync
