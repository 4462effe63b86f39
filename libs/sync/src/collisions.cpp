#include "vorlix/sync/collisions.h"

#include <map>
#include <string_view>
#include <unordered_set>

#include "vorlix/sync/names.h"

namespace vorlix::sync {

std::vector<CollisionRecord> find_name_collisions(RemoteView& view, const std::vector<store::Entry>& entries) {
  std::unordered_set<std::string_view> tracked;
  for (const auto& e : entries) tracked.insert(e.remote_id);

  // Key -> items in ascending id order (the view's order).
  std::map<std::string, std::vector<RemoteView::value_type*>> groups;
  for (auto& item : view) {
    if (item.second.deleted || !item.second.rel_path) continue;
    groups[collision_key(*item.second.rel_path)].push_back(&item);
  }

  std::vector<CollisionRecord> left_out;
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    const RemoteView::value_type* kept = members.front();
    std::size_t tracked_count = 0;
    for (const auto* m : members) {
      if (tracked.contains(m->first)) {
        ++tracked_count;
        kept = m;
      }
    }
    if (tracked_count >= 2) continue;
    for (auto* m : members) {
      if (m == kept) continue;
      left_out.push_back({m->first, std::move(*m->second.rel_path)});
      m->second.rel_path.reset();
    }
  }
  return left_out;
}

}  // namespace vorlix::sync
