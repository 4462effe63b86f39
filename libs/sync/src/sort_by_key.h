// A stable sort that computes each element's key once: a projection given to
// std::ranges::stable_sort runs at every comparison, twice, which for path
// depths over tens of thousands of moves costs more than the moves' own rows.
// Pure; internal to the engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorlix::sync {

// Orders `items` as std::ranges::stable_sort(items, comp, key) would.
template <typename T, typename Key, typename Compare = std::ranges::less>
void stable_sort_by_key(std::vector<T>& items, Key key, Compare comp = {}) {
  using K = std::decay_t<std::invoke_result_t<Key&, const T&>>;
  std::vector<std::pair<K, std::size_t>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(std::invoke(key, std::as_const(items[i])), i);
  std::ranges::stable_sort(keyed, comp, &std::pair<K, std::size_t>::first);
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& [k, i] : keyed) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace vorlix::sync
