// Small builders of view entries for the engine's pure tests.
#pragma once

#include <optional>
#include <string>

#include "vorlix/sync/views.h"

namespace vorlix::sync::testing {

// A live service item placed at `rel_path`, named after its last part.
inline RemoteItem placed(std::string rel_path, bool is_dir = false, std::optional<std::string> parent = std::nullopt) {
  RemoteItem item;
  item.is_dir = is_dir;
  item.name = rel_path.substr(rel_path.rfind('/') + 1);
  item.rel_path = std::move(rel_path);
  item.parent_id = std::move(parent);
  item.updated_at = "t1";
  return item;
}

// The base entry of `id` tracked at `rel_path`.
inline BaseEntry tracked(std::string id, std::string rel_path) {
  BaseEntry e;
  e.remote_id = std::move(id);
  e.rel_path = std::move(rel_path);
  e.remote_updated_at = "u";
  return e;
}

}  // namespace vorlix::sync::testing
