// Actions of one bucket that another action of the same bucket takes care of:
// an action on a folder covers the actions on what lies under it.
// Pure functions over the caller's lists; thread-safe.
#pragma once

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rel_path.h"
#include "sort_by_key.h"

namespace vorlix::sync {

// Drops every action whose rel_path lies under (strictly below, at a '/')
// another action's rel_path when `covered(action, enclosing)` says the
// enclosing action takes care of it, then orders the rest deepest first
// (stable). Answers the dropped actions in bucket order. Each action looks up
// only the folders of its own path: O(n × depth).
template <typename A, typename Covered>
std::vector<A> drop_nested_deepest_first(std::vector<A>& bucket, Covered covered) {
  std::unordered_multimap<std::string_view, const A*> by_path;
  by_path.reserve(bucket.size());
  for (const A& a : bucket) by_path.emplace(a.rel_path, &a);
  auto nested = [&](const A& a) {
    return outermost_folder_where(a.rel_path, [&](std::string_view folder) {
             const auto [first, last] = by_path.equal_range(folder);
             return std::any_of(first, last, [&](const auto& outer) { return covered(a, *outer.second); });
           }).has_value();
  };
  std::vector<A> kept;
  std::vector<A> dropped;
  for (const A& a : bucket) (nested(a) ? dropped : kept).push_back(a);
  stable_sort_by_key(kept, [](const A& a) { return path_depth(a.rel_path); }, std::ranges::greater{});
  bucket = std::move(kept);
  return dropped;
}

}  // namespace vorlix::sync
