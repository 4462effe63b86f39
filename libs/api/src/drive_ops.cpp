/*
 * Wraps the service's drive endpoints: creating folders, renaming, moving and trashing folders and
 * files, reading the storage quota and listing the account's memberships. Each item call builds a
 * path from an id and sends JSON through ApiClient. It then drops the reply, reads the item's new
 * version from "updated_at", or parses a record. A path that cannot be built fails before any
 * request is sent. Request and parse failures come back as ApiError values rather than exceptions.
 */
#include "vorlix/api/drive_ops.h"

#include <fmt/format.h>

#include "vorlix/api/url.h"

namespace vorlix::api {
namespace {

using json::Value;

// Sends JSON null when no id is given, so the field is always present in the body rather than left
// out.
JsonBody optional_id(const std::optional<std::string>& id) { return id ? JsonBody(*id) : JsonBody(nullptr); }

// "{prefix}{id}{suffix}" with the id as one path segment.
std::expected<std::string, ApiError> item_path(std::string_view prefix, std::string_view id, std::string_view suffix) {
  // Fails when the id cannot form a single path segment, so no request is sent for such an id.
  auto segment = path_segment(id);
  if (!segment) return std::unexpected(segment.error());
  return fmt::format("{}{}{}", prefix, *segment, suffix);
}

// Takes the path as an expected so callers can pass item_path's result directly. A path error is
// returned before anything is sent, and a successful reply's content is discarded.
std::expected<void, ApiError> send_dropping_reply(const ApiClient& api, Method method,
                                                  const std::expected<std::string, ApiError>& path,
                                                  const std::optional<JsonBody>& body) {
  if (!path) return std::unexpected(path.error());
  auto reply = api.request_json(method, *path, body);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// A write changes the item's version on the service: its reply's "updated_at"
// text, when it has one, is the version later writes must name.
std::optional<std::string> read_version(const Value& reply) {
  // A reply that is not an object, lacks "updated_at" or holds a non-string there yields no
  // version, which is not an error.
  const Value* updated_at = reply.kind() == Value::Kind::Object ? reply.find("updated_at") : nullptr;
  if (updated_at && updated_at->kind() == Value::Kind::String) return updated_at->as_string();
  return std::nullopt;
}

std::expected<std::optional<std::string>, ApiError> send_reading_version(const ApiClient& api, Method method,
                                                                         const std::expected<std::string, ApiError>& path,
                                                                         const JsonBody& body) {
  // Same path handling as send_dropping_reply, but the reply is kept so the item's new version can
  // be read from it.
  if (!path) return std::unexpected(path.error());
  auto reply = api.request_json(method, *path, body);
  if (!reply) return std::unexpected(reply.error());
  return read_version(*reply);
}

}  // namespace

// Used for acknowledgements of created items. A reply that is not an object, or whose "id" is
// missing, not a string or empty, fails with an Other error.
std::expected<std::string, ApiError> read_ack_id(const Value& reply) {
  const Value* id = reply.kind() == Value::Kind::Object ? reply.find("id") : nullptr;
  if (!id || id->kind() != Value::Kind::String || id->as_string().empty()) {
    return std::unexpected(ApiError::other("réponse sans id"));
  }
  return id->as_string();
}

std::expected<CreatedFolder, ApiError> create_folder(const ApiClient& api, std::string_view name,
                                                     const std::optional<std::string>& parent) {
  JsonBody body = {{"name", name}, {"parent", optional_id(parent)}};
  // The folder counts as created only when the reply carries a usable id; its version may be
  // absent.
  auto reply = api.send_json(Method::Post, "/api/v1/drive/folders/", body);
  if (!reply) return std::unexpected(reply.error());
  auto id = read_ack_id(*reply);
  if (!id) return std::unexpected(id.error());
  return CreatedFolder{std::move(*id), read_version(*reply)};
}

std::expected<std::optional<std::string>, ApiError> rename_folder(const ApiClient& api, std::string_view id, std::string_view name) {
  // Both renames PATCH the item itself with only the new name, and return the new version when the
  // reply has one.
  return send_reading_version(api, Method::Patch, item_path("/api/v1/drive/folders/", id, "/"), JsonBody{{"name", name}});
}

std::expected<std::optional<std::string>, ApiError> rename_file(const ApiClient& api, std::string_view id, std::string_view name) {
  return send_reading_version(api, Method::Patch, item_path("/api/v1/drive/files/", id, "/"), JsonBody{{"name", name}});
}

std::expected<std::optional<std::string>, ApiError> move_folder(const ApiClient& api, std::string_view id,
                                          const std::optional<std::string>& parent) {
  // Moves use a separate "/move/" endpoint. Folders name their destination "parent" while files
  // name it "folder", and no destination sends null.
  return send_reading_version(api, Method::Patch, item_path("/api/v1/drive/folders/", id, "/move/"),
                             JsonBody{{"parent", optional_id(parent)}});
}

std::expected<std::optional<std::string>, ApiError> move_file(const ApiClient& api, std::string_view id,
                                        const std::optional<std::string>& folder) {
  return send_reading_version(api, Method::Patch, item_path("/api/v1/drive/files/", id, "/move/"),
                             JsonBody{{"folder", optional_id(folder)}});
}

std::expected<void, ApiError> trash_folder(const ApiClient& api, std::string_view id) {
  // Trash is a DELETE with no body, and only success or failure is reported.
  return send_dropping_reply(api, Method::Delete, item_path("/api/v1/drive/folders/", id, "/"), std::nullopt);
}

std::expected<void, ApiError> trash_file(const ApiClient& api, std::string_view id) {
  return send_dropping_reply(api, Method::Delete, item_path("/api/v1/drive/files/", id, "/"), std::nullopt);
}

std::expected<Quota, std::string> Quota::from_json(const Value& value) {
  // Fields are read through ObjectReader, and the first missing or mistyped one ends the parse
  // with its message. "percent" may be absent and then counts as 0.0.
  auto r = json::ObjectReader::from(value, "struct Quota");
  if (!r) return std::unexpected(r.error());
  auto used = r->u64("used_bytes");
  if (!used) return std::unexpected(used.error());
  auto max = r->u64("max_bytes");
  if (!max) return std::unexpected(max.error());
  auto percent = r->optional_number("percent");
  if (!percent) return std::unexpected(percent.error());
  return Quota{*used, *max, percent->value_or(0.0)};
}

std::expected<Quota, ApiError> ApiClient::quota() const {
  // The same prefix labels both a failed fetch and a record that Quota::from_json rejects.
  constexpr std::string_view kUnreadable = "quota invalide: ";
  auto reply = get_record("/api/v1/drive/quota/", kUnreadable, nullptr);
  if (!reply) return std::unexpected(reply.error().error());
  auto quota = Quota::from_json(*reply);
  if (!quota) return std::unexpected(ApiError::other(fmt::format("{}{}", kUnreadable, quota.error())));
  return *quota;
}

std::expected<std::vector<std::pair<std::string, std::string>>, ApiError> ApiClient::list_memberships() const {
  auto reply = get_json("/api/v1/accounts/me/");
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::pair<std::string, std::string>> pairs;
  // A reply that is not an object, or that has neither list, gives an empty list rather than an
  // error.
  if (reply->kind() != Value::Kind::Object) return pairs;
  const Value* source = reply->find("tenants");
  // "tenants" is preferred; "memberships" is read only when "tenants" is absent entirely.
  if (!source) source = reply->find("memberships");
  if (!source || source->kind() != Value::Kind::Array) return pairs;
  for (const Value& element : source->as_array()) {
    const Value* entry = &element;
    // An element may be the tenant record itself or wrap it under "tenant". Entries lacking a
    // string "slug" and a string "name" are skipped.
    if (element.kind() == Value::Kind::Object) {
      if (const Value* tenant = element.find("tenant")) entry = tenant;
    }
    if (entry->kind() != Value::Kind::Object) continue;
    const Value* slug = entry->find("slug");
    const Value* name = entry->find("name");
    if (slug && name && slug->kind() == Value::Kind::String && name->kind() == Value::Kind::String) {
      pairs.emplace_back(slug->as_string(), name->as_string());
    }
  }
  return pairs;
}

}  // namespace vorlix::api
