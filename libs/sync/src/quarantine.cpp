#include "vorlix/sync/quarantine.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "vorlix/sync/name_parts.h"
#include "vorlix/sync/scan.h"

namespace vorlix::sync {
namespace {

// The last normal name of the path; empty when it ends in ".." or has none.
std::string_view last_name(std::string_view path) {
  std::string_view last;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return last == ".." ? std::string_view{} : last;
}

}  // namespace

store::FileResult<void> move_to_local_trash(const SyncEngine& engine, std::string_view path) {
  auto mirror = require_mirror(engine);
  if (!mirror) return std::unexpected(mirror.error());
  const std::string trash = join_rel_path(engine.root, ".vorlix/trash");
  if (auto made = mirror->create_dir_all(trash); !made) return made;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(now).count();
  const std::string name =
      fmt::format("{}-{}-{}", millis, new_uuid_hex(), cut_at_char_boundary(last_name(path), 150));
  // The old name's folder is opened first: once the item has left, a failure
  // to find it again could not be told from one to move.
  auto from = mirror->open_parent(path);
  if (!from) return std::unexpected(from.error());
  if (auto moved = mirror->rename_noreplace(path, join_rel_path(trash, name)); !moved) return moved;
  // The new name is flushed before the old one's removal: a power cut
  // between the two leaves the item in both places, never in neither.
  if (auto flushed = mirror->sync_dir(trash); !flushed) return flushed;
  return store::Mirror::sync_fd(from->dir.get(), mirror->calls());
}

}  // namespace vorlix::sync
