// Operations that change the drive (folders and files), and the reader of the
// id in a write reply. Each runs on an ApiClient (throttled, authorised, space
// header) and sends once through request_json; any failure is returned
// unchanged (a trash answered 404 or 410 stays ApiError::Rejected).
//
// Ids are placed into paths through path_segment(): a "/" in an id is sent as
// %2F, an empty id is refused with "réponse sans id" before anything is sent.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/api/client.h"
#include "vorlix/api/error.h"
#include "vorlix/json.h"

namespace vorlix::api {

// The "id" string of a write reply; anything else, an empty string included
// (it could not name anything in a later path), is "réponse sans id".
[[nodiscard]] std::expected<std::string, ApiError> read_ack_id(const json::Value& reply);

// A folder just made: its id and its version (the reply's "updated_at"),
// absent when the reply does not carry one.
struct CreatedFolder {
  std::string id;
  std::optional<std::string> updated_at;
};
// `parent` absent: the root of the space (sent as null).
[[nodiscard]] std::expected<CreatedFolder, ApiError> create_folder(const ApiClient& api, std::string_view name,
                                                                   const std::optional<std::string>& parent);
// Renames and moves answer the item's new version (the reply's "updated_at"),
// or nothing when the reply does not carry one.
[[nodiscard]] std::expected<std::optional<std::string>, ApiError> rename_folder(const ApiClient& api,
                                                                                std::string_view id,
                                                                                std::string_view name);
[[nodiscard]] std::expected<std::optional<std::string>, ApiError> rename_file(const ApiClient& api, std::string_view id,
                                                                              std::string_view name);
[[nodiscard]] std::expected<std::optional<std::string>, ApiError> move_folder(const ApiClient& api, std::string_view id,
                                                                              const std::optional<std::string>& parent);
[[nodiscard]] std::expected<std::optional<std::string>, ApiError> move_file(const ApiClient& api, std::string_view id,
                                                                            const std::optional<std::string>& folder);
[[nodiscard]] std::expected<void, ApiError> trash_folder(const ApiClient& api, std::string_view id);
[[nodiscard]] std::expected<void, ApiError> trash_file(const ApiClient& api, std::string_view id);

}  // namespace vorlix::api
