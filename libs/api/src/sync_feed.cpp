/*
 * Reads the server's change feed and its item records. fetch_changes builds the /sync/ query, maps
 * an HTTP 410 to a reset-required error, and decodes the reply with SyncPage::from_json, which
 * calls SyncItem::from_json for each element of "items". It then rejects the whole page unless the
 * protocol is 2 and every item has a UUID id, a UUID parent when it has one, and an owner, editor
 * or reader role. SyncItem also writes itself back to JSON with serialize, and deserialize reads
 * that text through the same from_json.
 */
#include <fmt/format.h>

#include "vorlix/api/client.h"
#include "vorlix/api/records.h"
#include "vorlix/api/url.h"
#include "vorlix/hash.h"

namespace vorlix::api {
namespace {

using json::ObjectReader;
using json::Value;

// True only for exactly `n` characters, all hexadecimal digits of either case; an empty string
// passes only when `n` is 0.
bool hex_run(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Accepts the 8-4-4-4-12 layout, for example "0123abcd-0000-1111-2222-333344445555", with hyphens
// at offsets 8, 13, 18 and 23 and hex digits everywhere else.
bool hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

// Four spellings pass: a "urn:uuid:" prefix before the hyphenated form, the hyphenated form inside
// braces (38 characters), 32 bare hex digits, or the bare hyphenated form.
bool is_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) return hyphenated_uuid(text.substr(9));
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return hyphenated_uuid(text.substr(1, 36));
  return hex_run(text, 32) || hyphenated_uuid(text);
}

// Keys are written in a fixed order, and each absent optional becomes a JSON null rather than
// being left out, so from_json reads the text back.
std::string SyncItem::serialize() const {
  std::string out = "{\"id\":";
  out += json::write_string(id);
  out += ",\"type\":";
  out += type == ItemType::File ? "\"file\"" : "\"folder\"";
  out += ",\"name\":";
  out += json::write_string(name);
  out += ",\"mime_type\":";
  out += json::write_optional_string(mime_type);
  out += ",\"size_bytes\":";
  // An unsigned number, written unquoted.
  out += size_bytes ? fmt::format("{}", *size_bytes) : "null";
  out += ",\"content_hash\":";
  out += json::write_optional_string(content_hash);
  out += ",\"parent_id\":";
  out += json::write_optional_string(parent_id);
  out += ",\"created_at\":";
  out += json::write_string(created_at);
  out += ",\"updated_at\":";
  out += json::write_string(updated_at);
  out += ",\"trashed_at\":";
  out += json::write_optional_string(trashed_at);
  out += ",\"role\":";
  out += json::write_optional_string(role);
  out += "}";
  return out;
}

// Sums the lengths of every text field; an absent optional adds nothing.
std::size_t SyncItem::text_bytes() const {
  std::size_t bytes = id.size() + name.size() + created_at.size() + updated_at.size();
  for (const auto* text : {&mime_type, &content_hash, &parent_id, &trashed_at, &role}) {
    if (*text) bytes += (*text)->size();
  }
  return bytes;
}

// Reads the four required strings first, so the first missing or non-string one is the error
// returned.
std::expected<SyncItem, std::string> SyncItem::from_json(const Value& value) {
  auto r = ObjectReader::from(value, "struct SyncItem");
  if (!r) return std::unexpected(r.error());
  SyncItem item;
  for (auto [name, field] : {std::pair{"id", &item.id}, std::pair{"name", &item.name},
                             std::pair{"created_at", &item.created_at}, std::pair{"updated_at", &item.updated_at}}) {
    auto v = r->string(name);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto type = r->string("type");
  if (!type) return std::unexpected(type.error());
  if (*type != "file" && *type != "folder") {
    // The error is placed at the end of the offending "type" value.
    return std::unexpected(json::error_at("unknown variant, expected `file` or `folder`", r->get("type")->end()));
  }
  item.type = *type == "file" ? ItemType::File : ItemType::Folder;
  for (auto [name, field] : {std::pair{"mime_type", &item.mime_type}, std::pair{"content_hash", &item.content_hash},
                             std::pair{"parent_id", &item.parent_id}, std::pair{"trashed_at", &item.trashed_at},
                             std::pair{"role", &item.role}}) {
    auto v = r->optional_string(name);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  // Only a present hash is passed through canonical_hash; an absent one stays absent.
  item.content_hash = item.content_hash.transform(canonical_hash);
  auto size = r->optional_i64("size_bytes");
  if (!size) return std::unexpected(size.error());
  item.size_bytes = *size;
  return item;
}

std::expected<SyncItem, std::string> SyncItem::deserialize(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return from_json(*value);
}

// Both "protocol" and "full_snapshot" are optional here: an absent key, or a null protocol, keeps
// the member's default value.
std::expected<SyncPage, std::string> SyncPage::from_json(const Value& value) {
  auto r = ObjectReader::from(value, "struct SyncPage");
  if (!r) return std::unexpected(r.error());
  SyncPage page;
  if (const Value* protocol = r->get("protocol"); protocol && protocol->kind() != Value::Kind::Null) {
    auto n = json::read_u64(*protocol, "u8");
    if (!n) return std::unexpected(n.error());
    // Values read as u64 but above 255, such as 300, are refused rather than truncated.
    if (*n > 255) return std::unexpected(json::error_at(fmt::format("invalid value: integer `{}`, expected u8", *n), protocol->end()));
    page.protocol = static_cast<std::uint8_t>(*n);
  }
  if (r->get("full_snapshot")) {
    auto full = r->boolean("full_snapshot");
    if (!full) return std::unexpected(full.error());
    page.full_snapshot = *full;
  }
  const Value* items = r->get("items");
  // "items" must be present and must be an array. A single malformed element fails the whole page,
  // so no partial page is ever returned.
  if (!items) return std::unexpected(r->missing("items").error());
  if (items->kind() != Value::Kind::Array) return std::unexpected(json::invalid_type(*items, "a sequence"));
  for (const Value& element : items->as_array()) {
    auto item = SyncItem::from_json(element);
    if (!item) return std::unexpected(item.error());
    page.items.push_back(std::move(*item));
  }
  auto cursor = r->optional_string("next_cursor");
  if (!cursor) return std::unexpected(cursor.error());
  page.next_cursor = std::move(*cursor);
  // Required, unlike "next_cursor", which may be null or absent.
  auto anchor = r->string("sync_anchor");
  if (!anchor) return std::unexpected(anchor.error());
  page.sync_anchor = std::move(*anchor);
  return page;
}

// Missing text, text that fails to parse, or JSON that is not an array gives an empty set. Any
// non-string element discards every id already collected. Duplicates collapse into one entry.
std::set<std::string> parse_id_set(const std::optional<std::string>& text) {
  std::set<std::string> ids;
  if (!text) return ids;
  auto value = json::parse(*text);
  if (!value || value->kind() != Value::Kind::Array) return ids;
  for (const Value& element : value->as_array()) {
    if (element.kind() != Value::Kind::String) return {};
    ids.insert(element.as_string());
  }
  return ids;
}

HttpResult<SyncPage> ApiClient::fetch_changes(const std::optional<std::string>& modified_since,
                                              const std::optional<std::string>& cursor,
                                              const CancelFlag& abandon) const {
  // The caller's values are form-urlencoded before being appended, so characters like '&' or '+'
  // cannot break the query.
  std::string path = "/api/v1/drive/sync/?protocol=2&limit=500";
  if (modified_since) path += "&modified_since=" + form_urlencode(*modified_since);
  if (cursor) path += "&cursor=" + form_urlencode(*cursor);

  constexpr std::string_view kUnreadable = "page /sync/ invalide: ";
  auto reply = get_record(path, kUnreadable, abandon);
  if (!reply) {
    const ApiError& error = reply.error().error();
    // A 410 rejection means the cursor expired; the caller receives reset_required instead of the
    // raw HTTP error.
    if (error.kind() == ApiError::Kind::Rejected && error.status() == 410) {
      return std::unexpected(ApiError::reset_required("SYNC_RESET_REQUIRED: curseur de synchronisation expiré"));
    }
    return std::unexpected(reply.error());
  }
  auto page = SyncPage::from_json(*reply);
  if (!page) return std::unexpected(ApiError::other(fmt::format("{}{}", kUnreadable, page.error())));
  if (page->protocol != 2) {
    return std::unexpected(ApiError::other(
        "Ce serveur doit être mis à jour pour prendre en charge la synchronisation sécurisée v2."));
  }
  for (const SyncItem& item : page->items) {
    if (!is_uuid(item.id)) return std::unexpected(ApiError::other("identifiant de fichier serveur invalide"));
    if (item.parent_id && !is_uuid(*item.parent_id)) {
      return std::unexpected(ApiError::other("identifiant de dossier serveur invalide"));
    }
    // A missing role also fails here, because an empty optional compares unequal to every string.
    if (item.role != "owner" && item.role != "editor" && item.role != "reader") {
      return std::unexpected(ApiError::other("droits de synchronisation absents ou invalides"));
    }
  }
  return std::move(*page);
}

}  // namespace vorlix::api
