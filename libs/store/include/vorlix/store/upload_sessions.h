// Resumable chunked uploads: table upload_sessions, at most one row per path.
// Each function takes the store's lock for its whole duration.
// Errors: StoreError::Sqlite with the library's message, StoreError::Locked on
// a poisoned store (an unreadable parts_done is no error, see below).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/store/store.h"

namespace vorlix::store {

struct UploadSession {
  std::string upload_id{};
  std::string rel_path{};
  std::int64_t total_size = 0;
  std::int64_t part_size = 0;
  std::vector<std::uint32_t> parts_done{};  // stored as JSON, e.g. [1,2,5]
  std::optional<std::string> file_hash{};   // the upload fingerprint
  std::string expires_at{};

  bool operator==(const UploadSession&) const = default;
};

// A parts_done text that is not a JSON array of u32 numbers loads as empty.
[[nodiscard]] StoreResult<std::optional<UploadSession>> load_upload_session(Store& store, std::string_view rel_path);
// Inserts, or replaces the whole session of the same path (its id included).
[[nodiscard]] StoreResult<void> save_upload_session(Store& store, const UploadSession& session);
[[nodiscard]] StoreResult<void> delete_upload_session(Store& store, std::string_view rel_path);
// The paths that have a session, in path order.
[[nodiscard]] StoreResult<std::vector<std::string>> upload_session_paths(Store& store);

}  // namespace vorlix::store
