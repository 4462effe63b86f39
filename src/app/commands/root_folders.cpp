#include "app/commands/root_folders.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "vorlix/store/entries.h"
#include "vorlix/sync/remote_view.h"

namespace vorlix::app {

namespace {

const json::Array* listing_of(const json::Value& reply) {
  if (reply.kind() == json::Value::Kind::Array) return &reply.as_array();
  if (reply.kind() != json::Value::Kind::Object) return nullptr;
  const json::Value* results = reply.find("results");
  return results && results->kind() == json::Value::Kind::Array ? &results->as_array() : nullptr;
}

const std::string* text_member(const json::Value& element, std::string_view name) {
  const json::Value* member = element.find(name);
  return member && member->kind() == json::Value::Kind::String ? &member->as_string() : nullptr;
}

std::optional<store::Entry> row_of(store::Store& space, const std::string& id) {
  auto row = store::entry_by_id(space, id);
  return row ? std::move(*row) : std::nullopt;
}

// Where the service holds the item of `row`, as the rows of its parents give
// it, by the same rules a pass places an item with: every name valid and
// every parent known up to the top of the space.
std::optional<std::string> service_path(store::Store& space, const store::Entry& row) {
  sync::RemoteIdIndex index;
  index.emplace(row.remote_id, sync::remote_record_of(row));
  for (std::optional<std::string> parent = row.parent_remote_id; parent && !index.contains(*parent);) {
    auto up = row_of(space, *parent);
    if (!up) break;
    index.emplace(*parent, sync::remote_record_of(*up));
    parent = up->parent_remote_id;
  }
  sync::RemotePathMemo memo;
  sync::RemoteChainSet chain;
  std::size_t room = sync::kMaxRemotePathBytes;
  const std::optional<std::string>* path = sync::resolve_remote_path(row.remote_id, index, memo, chain, room);
  return path ? *path : std::nullopt;
}

bool at_or_under(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// What holds a space's folders back here: its excluded folders, where their
// copies lie, and the folder rows (id -> parent and path), read once.
class Holds {
 public:
  Holds(store::Store& space, const std::vector<std::string>& excluded) : excluded_(excluded.begin(), excluded.end()) {
    if (excluded.empty()) return;
    auto read = store::for_each_entry(space, [&](store::Entry& e) {
      if (e.item_type == "folder") {
        folders_.emplace(std::move(e.remote_id), FolderRow{std::move(e.parent_remote_id), std::move(e.rel_path)});
      }
    });
    if (!read) folders_.clear();  // what waits is left out, the rest listed as before
    for (const std::string& id : excluded) {
      if (const auto it = folders_.find(id); it != folders_.end()) copies_.emplace_back(id, it->second.rel_path);
    }
  }

  // The folder of the exclusion list `id` waits for (RootFolder::waits_for):
  // up the chain of parents its rows record, else around its copy here.
  std::optional<std::string> waits_for(const std::string& id) const {
    const auto row = folders_.find(id);
    if (row == folders_.end()) return std::nullopt;
    if (auto excluded = above(id, row->second).excluded) return excluded;
    const std::pair<std::string, std::string>* around = nullptr;
    for (const auto& copy : copies_) {
      if (copy.first == id || !at_or_under(row->second.rel_path, copy.second)) continue;
      if (!around || copy.second.size() > around->second.size()) around = &copy;
    }
    return around ? std::optional(around->first) : std::nullopt;
  }

  // The waiting folders (root_folders.h), in the order of their paths here.
  std::vector<std::string> waiting() const {
    std::vector<std::pair<std::string_view, std::string_view>> found;  // path here, id
    for (const auto& [id, row] : folders_) {
      if (excluded_.contains(id) || !row.parent) continue;
      const auto parent = folders_.find(*row.parent);
      const bool held_inside = excluded_.contains(*row.parent) ||
                               (parent != folders_.end() && inside_a_copy(parent->second.rel_path));
      // Its copy lies on one side of the excluded places and its item on the
      // other: here outside every copy while the service holds it in one, or
      // here inside a copy while the service holds it under a folder outside
      // them all, up to the top (that folder not held: the outermost only).
      const bool apart = inside_a_copy(row.rel_path) ? !held_inside && above(id, row).top : held_inside;
      if (apart && waits_for(id)) found.emplace_back(row.rel_path, id);
    }
    std::ranges::sort(found);
    std::vector<std::string> ids;
    for (const auto& [path, id] : found) ids.emplace_back(id);
    return ids;
  }

 private:
  struct FolderRow {
    std::optional<std::string> parent;
    std::string rel_path;
  };

  // Where the service holds the folder `id` of `row`, as the rows of its
  // parents record it: the nearest excluded folder above it, else whether the
  // chain reaches the top of the space (not when it stops at a folder with no
  // row here, or at one its own parent: trashed, or a loop).
  struct Above {
    std::optional<std::string> excluded{};
    bool top = false;
  };
  Above above(const std::string& id, const FolderRow& row) const {
    std::set<std::string_view> seen{id};
    const std::optional<std::string>* parent = &row.parent;
    while (*parent && seen.insert(**parent).second) {
      if (excluded_.contains(**parent)) return {.excluded = **parent};
      const auto up = folders_.find(**parent);
      if (up == folders_.end()) return {};
      parent = &up->second.parent;
    }
    return {.top = !*parent};
  }

  bool inside_a_copy(std::string_view path) const {
    return std::ranges::any_of(copies_, [&](const auto& copy) { return at_or_under(path, copy.second); });
  }

  std::set<std::string, std::less<>> excluded_;
  std::unordered_map<std::string, FolderRow> folders_;
  std::vector<std::pair<std::string, std::string>> copies_;  // excluded id, where its copy lies here
};

// A folder the listing of the top does not hold, as its row tells it: an
// excluded one, or one that waits.
RootFolder unlisted_folder(store::Store& space, const Holds& holds, const std::string& id, bool excluded) {
  RootFolder folder{.id = id, .name = id, .excluded = excluded, .waits_for = holds.waits_for(id)};
  const auto row = row_of(space, id);
  if (!row) return folder;
  folder.name = row->name;
  // A pass keeps the row of an excluded folder the service trashed, made its
  // own parent so that no pass places it, while its copy here stays held.
  folder.trashed = row->parent_remote_id == row->remote_id;
  if (!folder.trashed) folder.path = service_path(space, *row);
  if (row->rel_path != folder.path) folder.local_path = row->rel_path;
  return folder;
}

}  // namespace

std::vector<RootFolder> root_folders(const json::Value& reply, const std::vector<std::string>& excluded,
                                     store::Store& space) {
  const std::set<std::string> exclusions(excluded.begin(), excluded.end());
  const Holds holds(space, excluded);
  std::vector<RootFolder> folders;
  std::set<std::string> shown;
  if (const json::Array* listing = listing_of(reply)) {
    for (const json::Value& element : *listing) {
      if (element.kind() != json::Value::Kind::Object) continue;
      const std::string* id = text_member(element, "id");
      const std::string* name = text_member(element, "name");
      if (!id || !name) continue;
      RootFolder folder{.id = *id, .name = *name, .excluded = exclusions.contains(*id), .path = *name};
      folder.waits_for = holds.waits_for(*id);
      if (folder.excluded || folder.waits_for) {
        if (auto row = row_of(space, *id); row && row->rel_path != *name) folder.local_path = row->rel_path;
      }
      shown.insert(*id);
      folders.push_back(std::move(folder));
    }
  }
  for (const std::string& id : excluded) {
    if (shown.insert(id).second) folders.push_back(unlisted_folder(space, holds, id, true));
  }
  for (const std::string& id : holds.waiting()) {
    if (shown.insert(id).second) folders.push_back(unlisted_folder(space, holds, id, false));
  }
  return folders;
}

std::string root_folders_json(const std::vector<RootFolder>& folders) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RootFolder& f : folders) {
    out.push_back({{"id", f.id},
                   {"name", f.name},
                   {"excluded", f.excluded},
                   {"path", text_or_null(f.path)},
                   {"local_path", text_or_null(f.local_path)},
                   {"trashed", f.trashed},
                   {"waits_for", text_or_null(f.waits_for)}});
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vorlix::app
