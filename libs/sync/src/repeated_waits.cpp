/*
 * Counts, for each item waited on this pass, how many passes in a row it has waited, and keeps
 * those counts in a config memo. An item that reaches kPassesBeforeError is taken out of
 * `report.waiting` and logged as an "error" activity.
 */
#include "repeated_waits.h"

#include <map>

#include <fmt/format.h>

#include "config_memo.h"
#include "vorlix/store/activity.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kKey = "repeated_waits";

// {"key":passes,…}: a member of another shape counts as none.
std::map<std::string_view, std::uint64_t> passes_waited(const json::Object& memo) {
  std::map<std::string_view, std::uint64_t> passes;
  for (const auto& [key, value] : memo) passes.emplace(key, json::read_u64(value).value_or(0));
  return passes;
}

}  // namespace

std::expected<void, std::string> count_repeated_waits(store::Store& store, PassReport& report) {
  auto memo = load_memo(store, kKey);
  if (!memo) return std::unexpected(memo.error());
  const std::map<std::string_view, std::uint64_t> before = passes_waited(*memo);
  std::vector<std::string> members;
  for (const auto& [key, path] : report.waited) {
    const auto last = before.find(key);
    // For example, two earlier passes in a row give 3 here, which meets kPassesBeforeError.
    const std::uint64_t passes = (last == before.end() ? 0 : last->second) + 1;
    members.push_back(fmt::format("{}:{}", json::write_string(key), passes));
    // Checking `waiting` first stops the unsigned count at zero.
    if (passes < kPassesBeforeError || report.waiting == 0) continue;
    report.waiting -= 1;
    (void)store::log_activity_if_changed(store, "error", path, std::nullopt, std::string(kRepeatedWaitDetail));
  }
  // Only this pass's waited items are written, so any other item's count starts again from none.
  return save_memo(store, kKey, members);
}

}  // namespace vorlix::sync
