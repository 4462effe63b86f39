/*
 * Remembers, for each excluded folder id, the file-system identity of that folder's local copy,
 * kept as small JSON objects in the store. remember_excluded_copies looks up each id's row, asks
 * the mirror for the identity at the row's path, and saves the whole map only when some value
 * differs. Saving replaces every stored value, and loading skips any that no longer decode.
 */
#include "held_copy_identities.h"

#include <fmt/format.h>

#include "vorlix/json.h"
#include "vorlix/store/entries.h"

namespace vorlix::sync {
namespace {

using Stamp = store::Identity::Stamp;

// {"dev":N,"ino":N} with "birth_ns":N or "generation":N as the stamp, when
// there is one.
std::string encode(const store::Identity& i) {
  // A stamp of neither kind has no key name, so only dev and ino are written.
  const char* stamp = i.stamp == Stamp::Birth ? "birth_ns" : i.stamp == Stamp::Generation ? "generation" : nullptr;
  return stamp ? fmt::format("{{\"dev\":{},\"ino\":{},\"{}\":{}}}", i.dev, i.ino, stamp, i.value)
               : fmt::format("{{\"dev\":{},\"ino\":{}}}", i.dev, i.ino);
}

// Nothing when `text` is not such an object.
std::optional<store::Identity> decode(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  auto r = json::ObjectReader::from(*doc, "struct HeldCopyIdentity");
  if (!r) return std::nullopt;
  auto dev = r->u64("dev");
  auto ino = r->u64("ino");
  auto birth = r->optional_i64("birth_ns");
  auto generation = r->optional_i64("generation");
  // Fails on a missing dev or ino, on a stamp that does not read, or when both stamps are present,
  // since an Identity holds just one.
  if (!dev || !ino || !birth || !generation || (*birth && *generation)) return std::nullopt;
  store::Identity identity{*dev, *ino};
  if (*birth) identity = {*dev, *ino, Stamp::Birth, **birth};
  if (*generation) identity = {*dev, *ino, Stamp::Generation, **generation};
  return identity;
}

}  // namespace

std::expected<HeldCopyIdentities, std::string> load_held_copy_identities(store::Store& store) {
  auto texts = store::load_held_copy_identity_texts(store);
  if (!texts) return std::unexpected(texts.error().text());
  HeldCopyIdentities identities;
  for (const auto& [id, text] : *texts) {
    // A value that does not decode is dropped alone; the other ids still load.
    if (auto identity = decode(text)) identities.emplace(id, *identity);
  }
  return identities;
}

std::expected<void, std::string> save_held_copy_identities(store::Store& store,
                                                           const HeldCopyIdentities& identities) {
  store::HeldCopyIdentityTexts texts;
  for (const auto& [id, identity] : identities) texts.emplace(id, encode(identity));
  if (auto saved = store::save_held_copy_identity_texts(store, texts); !saved) {
    return std::unexpected(saved.error().text());
  }
  return {};
}

std::expected<void, std::string> remember_excluded_copies(store::Store& store, const store::Mirror& mirror,
                                                          const std::vector<std::string>& excluded) {
  auto identities = load_held_copy_identities(store);
  if (!identities) return std::unexpected(identities.error());
  bool changed = false;
  for (const std::string& id : excluded) {
    auto row = store::entry_by_id(store, id);
    if (!row) return std::unexpected(row.error().text());
    // Ids with no row, or whose row is not a folder, remember nothing.
    if (!*row || (*row)->item_type != "folder") continue;
    auto identity = mirror.identity((*row)->rel_path);
    if (!identity) continue;  // not here: the copy's files will tell
    // A new id gets an entry through operator[] before the comparison.
    auto& known = (*identities)[id];
    changed = changed || known != *identity;
    known = *identity;
  }
  // Nothing differs, so the store is not written.
  if (!changed) return {};
  return save_held_copy_identities(store, *identities);
}

}  // namespace vorlix::sync
