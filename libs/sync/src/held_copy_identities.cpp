#include "held_copy_identities.h"

#include <fmt/format.h>

#include "config_memo.h"
#include "vorlix/store/entries.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kKey = "held_copy_identities";

// {"id":{"dev":N,"ino":N,"birth_ns":N},…}; nothing on any fault.
std::optional<HeldCopyIdentities> decode(const json::Object& memo) {
  HeldCopyIdentities identities;
  for (const auto& [id, value] : memo) {
    auto r = json::ObjectReader::from(value, "struct HeldCopyIdentity");
    if (!r) return std::nullopt;
    auto dev = r->u64("dev");
    auto ino = r->u64("ino");
    auto birth = r->i64("birth_ns");
    if (!dev || !ino || !birth) return std::nullopt;
    identities.emplace(id, store::Identity{*dev, *ino, *birth});
  }
  return identities;
}

}  // namespace

std::expected<HeldCopyIdentities, std::string> load_held_copy_identities(store::Store& store) {
  auto memo = load_memo(store, kKey);
  if (!memo) return std::unexpected(memo.error());
  return decode(*memo).value_or(HeldCopyIdentities{});
}

std::expected<void, std::string> save_held_copy_identities(store::Store& store,
                                                           const HeldCopyIdentities& identities) {
  std::vector<std::string> members;
  for (const auto& [id, i] : identities) {
    members.push_back(
        fmt::format("{}:{{\"dev\":{},\"ino\":{},\"birth_ns\":{}}}", json::write_string(id), i.dev, i.ino, i.birth_ns));
  }
  return save_memo(store, kKey, members);
}

std::expected<void, std::string> remember_excluded_copies(store::Store& store, const store::Mirror& mirror,
                                                          const std::vector<std::string>& excluded) {
  auto identities = load_held_copy_identities(store);
  if (!identities) return std::unexpected(identities.error());
  bool changed = false;
  for (const std::string& id : excluded) {
    auto row = store::entry_by_id(store, id);
    if (!row) return std::unexpected(row.error().text());
    if (!*row || (*row)->item_type != "folder") continue;
    auto identity = mirror.identity((*row)->rel_path);
    if (!identity || !*identity) continue;  // not here, or no birth time kept: the copy's files will tell
    auto& known = (*identities)[id];
    changed = changed || known != **identity;
    known = **identity;
  }
  if (!changed) return {};
  return save_held_copy_identities(store, *identities);
}

}  // namespace vorlix::sync
