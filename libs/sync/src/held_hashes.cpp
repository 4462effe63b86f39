#include "held_hashes.h"

#include <fmt/format.h>

#include "vorlix/json.h"
#include "vorlix/store/config.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kKey = "held_file_hashes";

// {"path":{"size":N,"mtime_ns":N,"hash":"…"},…}; nothing on any fault.
std::optional<HeldHashes> decode(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || doc->kind() != json::Value::Kind::Object) return std::nullopt;
  HeldHashes hashes;
  for (const auto& [path, value] : doc->as_object()) {
    auto r = json::ObjectReader::from(value, "struct HeldHash");
    if (!r) return std::nullopt;
    auto size = r->u64("size");
    auto mtime = r->i64("mtime_ns");
    auto hash = r->string("hash");
    if (!size || !mtime || !hash) return std::nullopt;
    hashes.emplace(path, ScannedHash{*size, *mtime, std::move(*hash)});
  }
  return hashes;
}

}  // namespace

std::expected<HeldHashes, std::string> load_held_hashes(store::Store& store) {
  auto value = store::get_config(store, kKey);
  if (!value) return std::unexpected(value.error().text());
  if (!*value) return HeldHashes{};
  return decode(**value).value_or(HeldHashes{});
}

std::expected<void, std::string> save_held_hashes(store::Store& store, const HeldHashes& hashes) {
  if (hashes.empty()) {
    if (auto gone = store::delete_config(store, kKey); !gone) return std::unexpected(gone.error().text());
    return {};
  }
  std::string text = "{";
  for (const auto& [path, h] : hashes) {
    if (text.size() > 1) text += ',';
    text += fmt::format("{}:{{\"size\":{},\"mtime_ns\":{},\"hash\":{}}}", json::write_string(path), h.size,
                        h.mtime_ns, json::write_string(h.hash));
  }
  text += '}';
  if (auto saved = store::set_config(store, kKey, text); !saved) return std::unexpected(saved.error().text());
  return {};
}

}  // namespace vorlix::sync
