// Actions of one bucket that another action of the same bucket takes care of:
// an action on a folder covers the actions on what lies under it.
// Pure functions over the caller's lists; thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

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
    const std::string_view path = a.rel_path;
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const auto [first, last] = by_path.equal_range(path.substr(0, slash));
      if (std::any_of(first, last, [&](const auto& outer) { return covered(a, *outer.second); })) return true;
    }
    return false;
  };
  std::vector<A> kept;
  std::vector<A> dropped;
  for (const A& a : bucket) (nested(a) ? dropped : kept).push_back(a);
  auto depth = [](const A& a) { return std::ranges::count(a.rel_path, '/'); };
  std::ranges::stable_sort(kept, std::ranges::greater{}, depth);
  bucket = std::move(kept);
  return dropped;
}

}  // namespace vorlix::sync
