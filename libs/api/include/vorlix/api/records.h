// Records of the drive service (items, change-feed pages, quota) with their
// strict readers, the compact item writer, and the lenient id-set reader.
//
// Readers report the JSON reader's fault description ("missing field `id` at
// line 1 column 40", "invalid type: floating point, expected i64 ..."); they
// never quote the input. Pure functions: thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/json.h"

namespace vorlix::api {

enum class ItemType { File, Folder };

struct SyncItem {
  std::string id;
  ItemType type = ItemType::File;
  std::string name;
  std::optional<std::string> mime_type{};
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::string> content_hash{};  // read as canonical_hash spells it
  std::optional<std::string> parent_id{};
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> trashed_at{};
  std::optional<std::string> role{};

  bool operator==(const SyncItem&) const = default;

  // Compact JSON, the eleven members in declaration order, absent ones as null.
  std::string serialize() const;
  // The bytes of its texts: what keeping the item costs beyond a fixed size.
  std::size_t text_bytes() const;
  [[nodiscard]] static std::expected<SyncItem, std::string> from_json(const json::Value& value);
  [[nodiscard]] static std::expected<SyncItem, std::string> deserialize(std::string_view text);
};

struct SyncPage {
  std::optional<std::uint8_t> protocol;
  bool full_snapshot = false;
  std::vector<SyncItem> items;
  std::optional<std::string> next_cursor;
  std::string sync_anchor;

  [[nodiscard]] static std::expected<SyncPage, std::string> from_json(const json::Value& value);
};

struct Quota {
  std::uint64_t used_bytes = 0;
  std::uint64_t max_bytes = 0;
  double percent = 0;  // 0 when the service leaves it out

  [[nodiscard]] static std::expected<Quota, std::string> from_json(const json::Value& value);
};

// The 8-4-4-4-12 form, the 32 digits alone, the braced form or "urn:uuid:"
// followed by the 8-4-4-4-12 form; hexadecimal digits in either case.
bool is_uuid(std::string_view text);

// A stored JSON array of strings as a set; anything else (absent text, not
// JSON, not an array of strings) is the empty set. Never fails.
std::set<std::string> parse_id_set(const std::optional<std::string>& text);

}  // namespace vorlix::api
