#include "vorlix/sync/collisions.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "rel_path.h"
#include "vorlix/sync/names.h"

namespace vorlix::sync {
namespace {

using Member = RemoteView::value_type*;
using Group = std::pair<std::string, std::vector<Member>>;  // key, items in ascending id order

// The groups of two or more live placed items sharing a key, by ascending key.
// Only the hashes of the keys are kept for the whole view: sorted, a run of
// equal hashes holds every group, and the keys are compared only there.
std::vector<Group> colliding_groups(RemoteView& view) {
  struct Hashed {
    std::size_t hash;
    Member item;
  };
  std::vector<Hashed> hashed;
  hashed.reserve(view.size());
  for (auto& item : view) {
    if (item.second.deleted || !item.second.rel_path) continue;
    hashed.push_back({std::hash<std::string>{}(collision_key(*item.second.rel_path)), &item});
  }
  std::ranges::stable_sort(hashed, {}, &Hashed::hash);  // stable: a run keeps the view's id order

  std::vector<Group> groups;
  for (auto run = hashed.begin(); run != hashed.end();) {
    const auto end = std::ranges::find_if(run, hashed.end(), [&](const Hashed& h) { return h.hash != run->hash; });
    if (end - run >= 2) {
      std::map<std::string, std::vector<Member>> by_key;
      for (auto it = run; it != end; ++it) by_key[collision_key(*it->item->second.rel_path)].push_back(it->item);
      for (auto& [key, members] : by_key) {
        if (members.size() >= 2) groups.emplace_back(key, std::move(members));
      }
    }
    run = end;
  }
  std::ranges::sort(groups, {}, &Group::first);
  return groups;
}

}  // namespace

std::vector<CollisionRecord> find_name_collisions(RemoteView& view,
                                                  const std::function<bool(const std::string&)>& tracked) {
  std::vector<CollisionRecord> left_out;
  for (auto& [key, members] : colliding_groups(view)) {
    const RemoteView::value_type* kept = members.front();
    std::size_t tracked_count = 0;
    for (const auto* m : members) {
      if (tracked(m->first)) {
        ++tracked_count;
        kept = m;
      }
    }
    // Two tracked look-alikes both stay (each has its place here already), but
    // a newcomer still has none: placed beside them in one pass and left out in
    // the next (whenever a tracked one is missing from a pass's view), it
    // would be made here and reported by turns.
    for (auto* m : members) {
      if (m == kept || (tracked_count >= 2 && tracked(m->first))) continue;
      left_out.push_back({m->first, std::move(*m->second.rel_path)});
      m->second.rel_path.reset();
    }
  }
  return left_out;
}

std::map<std::string, std::string> folders_without_rows(const BaseView& base, const LocalView& local,
                                                        const RemoteView& remote,
                                                        const std::function<bool(const std::string&)>& tracked) {
  std::map<std::string, std::string> found;
  for (const auto& [path, entry] : base) {
    const std::string folder(parent_path(path));
    if (folder.empty() || base.contains(folder)) continue;
    const auto item = remote.find(entry.remote_id);
    if (item == remote.end() || !item->second.parent_id || tracked(*item->second.parent_id)) continue;
    const auto parent = remote.find(*item->second.parent_id);
    if (parent == remote.end() || parent->second.deleted || !parent->second.rel_path || !parent->second.is_dir) continue;
    const auto here = local.find(folder);
    if (here != local.end() && here->second.is_dir) found.emplace(parent->first, folder);
  }
  return found;
}

std::vector<CollisionRecord> find_name_collisions(RemoteView& view, const std::vector<store::Entry>& entries) {
  std::unordered_set<std::string_view> ids;
  for (const auto& e : entries) ids.insert(e.remote_id);
  return find_name_collisions(view, [&](const std::string& id) { return ids.contains(id); });
}

}  // namespace vorlix::sync
