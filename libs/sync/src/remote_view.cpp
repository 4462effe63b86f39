#include "vorlix/sync/remote_view.h"

#include "vorlix/sync/names.h"

namespace vorlix::sync {
namespace {

std::optional<std::uint64_t> known_size(const std::optional<std::int64_t>& size) {
  if (size && *size >= 0) return static_cast<std::uint64_t>(*size);
  return std::nullopt;
}

RemoteItem from_entry(const store::Entry& e) {
  return RemoteItem{known_size(e.size_bytes), e.item_type == "folder", std::nullopt, e.name, e.parent_remote_id,
                    e.remote_updated_at, e.remote_hash, false};
}

RemoteItem from_item(const api::SyncItem& s) {
  std::optional<std::string> hash = s.content_hash;
  if (hash && hash->empty()) hash.reset();
  return RemoteItem{known_size(s.size_bytes), s.type == api::ItemType::Folder, std::nullopt, s.name, s.parent_id,
                    s.updated_at, std::move(hash), s.trashed_at.has_value()};
}

// Whether the item's own name lets it hold a path (its parent aside).
bool placeable_name(const RemoteItem& item) {
  return !item.deleted && is_valid_name(item.name) && !is_ignored_name(item.name);
}

}  // namespace

std::optional<std::string> resolve_remote_path(const std::string& id, const RemoteIdIndex& index,
                                               RemotePathMemo& memo, RemoteChainSet& chain) {
  // Walk up the parents until an id settles on its own (memo, cycle, unknown,
  // unplaceable, or top of the space), then settle the walked ids top-down.
  std::vector<std::pair<const std::string*, const RemoteItem*>> waiting;  // each waits for its parent's path
  std::optional<std::string> path;
  const std::string* cur = &id;
  while (true) {
    if (auto known = memo.find(*cur); known != memo.end()) {
      path = known->second;
      break;
    }
    if (chain.contains(*cur)) break;  // a cycle: nothing, not remembered for this id
    auto it = index.find(*cur);
    if (it == index.end() || !placeable_name(it->second) || !it->second.parent_id) {
      if (it != index.end() && placeable_name(it->second)) path = it->second.name;
      memo[*cur] = path;
      break;
    }
    chain.insert(*cur);
    waiting.emplace_back(cur, &it->second);
    cur = &*it->second.parent_id;
  }
  for (auto w = waiting.rbegin(); w != waiting.rend(); ++w) {
    if (path) path = child_rel_path(*path, w->second->name);
    memo[*w->first] = path;
    chain.erase(*w->first);
  }
  return path;
}

RemoteView build_remote_view(const std::vector<store::Entry>& entries, const std::vector<api::SyncItem>& items) {
  RemoteIdIndex index;
  index.reserve(entries.size() + items.size());
  for (const auto& e : entries) index.insert_or_assign(e.remote_id, from_entry(e));
  for (const auto& s : items) index.insert_or_assign(s.id, from_item(s));

  RemotePathMemo memo;
  memo.reserve(index.size());
  RemoteChainSet chain;
  RemoteView view;
  for (const auto& [id, record] : index) {
    RemoteItem item = record;
    if (!item.deleted) item.rel_path = resolve_remote_path(id, index, memo, chain);
    view.emplace(id, std::move(item));
  }
  return view;
}

}  // namespace vorlix::sync
