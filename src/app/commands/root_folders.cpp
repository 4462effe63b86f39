#include "app/commands/root_folders.h"

#include <set>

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

// An excluded folder the listing of the top does not hold, as its row tells it.
RootFolder unlisted_exclusion(store::Store& space, const std::string& id) {
  RootFolder folder{.id = id, .name = id, .excluded = true};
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
  std::vector<RootFolder> folders;
  std::set<std::string> shown;
  if (const json::Array* listing = listing_of(reply)) {
    for (const json::Value& element : *listing) {
      if (element.kind() != json::Value::Kind::Object) continue;
      const std::string* id = text_member(element, "id");
      const std::string* name = text_member(element, "name");
      if (!id || !name) continue;
      RootFolder folder{.id = *id, .name = *name, .excluded = exclusions.contains(*id), .path = *name};
      if (folder.excluded) {
        if (auto row = row_of(space, *id); row && row->rel_path != *name) folder.local_path = row->rel_path;
      }
      shown.insert(*id);
      folders.push_back(std::move(folder));
    }
  }
  for (const std::string& id : excluded) {
    if (shown.insert(id).second) folders.push_back(unlisted_exclusion(space, id));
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
                   {"trashed", f.trashed}});
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vorlix::app
