/*
 * Keeps the scan's hashes of held files under one config key, through load_memo and save_memo.
 * Each path maps to the size, mtime and hash the file had when it was read.
 */
#include "held_hashes.h"

#include <fmt/format.h>

#include "config_memo.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kKey = "held_file_hashes";

// {"path":{"size":N,"mtime_ns":N,"hash":"…"},…}; nothing on any fault.
std::optional<HeldHashes> decode(const json::Object& memo) {
  HeldHashes hashes;
  for (const auto& [path, value] : memo) {
    auto r = json::ObjectReader::from(value, "struct HeldHash");
    if (!r) return std::nullopt;
    auto size = r->u64("size");
    auto mtime = r->i64("mtime_ns");
    auto hash = r->string("hash");
    // Any malformed member fails the whole decode, and load then returns an empty map instead of
    // an error.
    if (!size || !mtime || !hash) return std::nullopt;
    hashes.emplace(path, ScannedHash{*size, *mtime, std::move(*hash)});
  }
  return hashes;
}

}  // namespace

std::expected<HeldHashes, std::string> load_held_hashes(store::Store& store) {
  auto memo = load_memo(store, kKey);
  if (!memo) return std::unexpected(memo.error());
  return decode(*memo).value_or(HeldHashes{});
}

std::expected<void, std::string> save_held_hashes(store::Store& store, const HeldHashes& hashes) {
  std::vector<std::string> members;
  for (const auto& [path, h] : hashes) {
    // Path and hash are escaped by json::write_string; the numbers are written bare.
    members.push_back(fmt::format("{}:{{\"size\":{},\"mtime_ns\":{},\"hash\":{}}}", json::write_string(path), h.size,
                                  h.mtime_ns, json::write_string(h.hash)));
  }
  return save_memo(store, kKey, members);
}

}  // namespace vorlix::sync
