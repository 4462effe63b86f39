#include "vorlix/sync/remote_view.h"

#include <fmt/format.h>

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

std::string remote_paths_bound_text() {
  return fmt::format("arborescence de synchronisation trop profonde : plus de {} Mio de chemins ; passage abandonné",
                     kMaxRemotePathBytes >> 20);
}

const std::optional<std::string>* resolve_remote_path(const std::string& id, const RemoteIdIndex& index,
                                                      RemotePathMemo& memo, RemoteChainSet& chain,
                                                      std::size_t& room) {
  // Walk up the parents until an id settles on its own (memo, cycle, unknown,
  // unplaceable, or top of the space), then settle the walked ids top-down,
  // each child's path made from its parent's entry in the memo.
  std::vector<std::pair<std::string_view, const RemoteItem*>> waiting;  // each waits for its parent's path
  static const std::optional<std::string> kNone;
  const std::optional<std::string>* path = nullptr;
  const std::string* cur = &id;
  // Takes the bytes of a path about to be settled from `room`, when they fit.
  auto take_room = [&room](std::size_t bytes) {
    if (bytes > room) return false;
    room -= bytes;
    return true;
  };
  while (true) {
    if (auto known = memo.find(*cur); known != memo.end()) {
      path = &known->second;
      break;
    }
    if (chain.contains(*cur)) {  // a cycle: nothing, not remembered for this id
      path = &kNone;
      break;
    }
    auto it = index.find(*cur);
    if (it == index.end() || !placeable_name(it->second) || !it->second.parent_id) {
      std::optional<std::string> own;
      if (it != index.end() && placeable_name(it->second)) {
        if (!take_room(it->second.name.size())) return nullptr;
        own = it->second.name;
      }
      const std::string_view key = it != index.end() ? it->first : *cur;
      path = &memo.insert_or_assign(key, std::move(own)).first->second;
      break;
    }
    chain.insert(it->first);
    waiting.emplace_back(it->first, &it->second);
    cur = &*it->second.parent_id;
  }
  for (auto w = waiting.rbegin(); w != waiting.rend(); ++w) {
    std::optional<std::string> own;
    if (*path) {
      if (!take_room(path->value().size() + 1 + w->second->name.size())) return nullptr;
      own = child_rel_path(**path, w->second->name);
    }
    path = &memo.insert_or_assign(w->first, std::move(own)).first->second;  // nodes stay put: `path` stays valid
    chain.erase(w->first);
  }
  return path;
}

RemoteItem remote_record_of(const store::Entry& e) { return from_entry(e); }

std::expected<void, std::string> complete_remote_view(RemoteView& view, const std::vector<api::SyncItem>& items,
                                                      std::size_t max_path_bytes) {
  for (const auto& s : items) view.insert_or_assign(s.id, from_item(s));

  RemotePathMemo memo;  // the view is also the index the paths are resolved in
  memo.reserve(view.size());
  RemoteChainSet chain;
  std::size_t room = max_path_bytes;
  for (const auto& [id, item] : view) {
    if (!item.deleted && !resolve_remote_path(id, view, memo, chain, room)) {
      return std::unexpected(remote_paths_bound_text());
    }
  }
  // Every path is settled: each moves from the memo into its item.
  for (auto& [id, item] : view) {
    if (!item.deleted) item.rel_path = std::move(memo.find(id)->second);
  }
  return {};
}

std::expected<RemoteView, std::string> build_remote_view(const std::vector<store::Entry>& entries,
                                                         const std::vector<api::SyncItem>& items,
                                                         std::size_t max_path_bytes) {
  RemoteView view;
  for (const auto& e : entries) view.insert_or_assign(e.remote_id, from_entry(e));
  if (auto completed = complete_remote_view(view, items, max_path_bytes); !completed) {
    return std::unexpected(completed.error());
  }
  return view;
}

}  // namespace vorlix::sync
