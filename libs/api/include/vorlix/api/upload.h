// Uploads of local file content: one multipart request below 8 MiB, a
// resumable chunked session from 8 MiB on.
//
// A chunked session is a row of the space's store (vorlix/store/upload_sessions.h),
// so that it outlasts the process and a restart resumes it: the only reason the
// client depends on the store. Everything else here takes descriptors and ids.
//
// Every function runs on the calling thread and blocks until its requests end.
// The file descriptor stays the caller's: every read goes through a duplicate
// (close-on-exec) that sets its own position. An upload is abandoned through
// its abandon flag, read at least every 100 ms even on a stalled connection:
// the call then returns Abandoned and leaves any session row for a resume.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/api/error.h"
#include "vorlix/api/http.h"
#include "vorlix/json.h"

namespace vorlix::store {
class Store;
}

namespace vorlix::api {

class ApiClient;

// Files of this size and more go through a chunked session.
inline constexpr std::uint64_t kChunkedUploadThreshold = 8'388'608;
// The largest part size the client accepts from the service (64 MiB).
inline constexpr std::uint64_t kMaxPartSize = 67'108'864;

// The service's acknowledgement of a completed write.
struct WriteAck {
  std::string id;
  std::string updated_at;                   // empty when the reply had none
  std::optional<std::string> content_hash;  // absent when missing or empty; as canonical_hash spells it
  bool operator==(const WriteAck&) const = default;
};

// The classified error of `upload_file`.
class UploadFailure {
 public:
  enum class Kind { Precondition, Rejected, Other };

  static UploadFailure precondition() { return UploadFailure(Kind::Precondition, {}); }
  static UploadFailure rejected(std::string message) { return UploadFailure(Kind::Rejected, std::move(message)); }
  static UploadFailure other(std::string text) { return UploadFailure(Kind::Other, std::move(text)); }

  Kind kind() const { return kind_; }
  // The refusal message or the failure text; empty for Precondition.
  const std::string& text() const { return text_; }
  // `Precondition`, `Rejected("…")` or `Other("…")`, the payload escaped as
  // every fixed debug text is.
  std::string debug() const;
  bool operator==(const UploadFailure&) const = default;

 private:
  UploadFailure(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The file was no longer the state the caller read (content, size or time)
// while it was being sent: nothing was committed and no session row kept, so
// no part read from one state is ever sent with the parts of another.
struct FileChanged {};

// What `upload_file` fails with: an UploadFailure, Abandoned or FileChanged.
class UploadError {
 public:
  UploadError(UploadFailure failure) : failure_(std::move(failure)) {}  // NOLINT: implicit on purpose
  UploadError(Abandoned) : abandoned_(true), failure_(UploadFailure::other("upload abandonné")) {}  // NOLINT
  UploadError(FileChanged)  // NOLINT: implicit on purpose
      : file_changed_(true), failure_(UploadFailure::other("fichier modifié pendant l'upload — re-planifié")) {}
  bool abandoned() const { return abandoned_; }
  bool file_changed() const { return file_changed_; }
  const UploadFailure& failure() const { return failure_; }

 private:
  bool abandoned_ = false;
  bool file_changed_ = false;
  UploadFailure failure_;
};

using UploadResult = std::expected<WriteAck, UploadError>;

// PreconditionFailed -> Precondition, Rejected -> Rejected(message), every
// other error -> Other(its display text).
UploadFailure upload_failure_from_api_error(const ApiError& error);
// Abandoned stays Abandoned; an ApiError is converted as above.
UploadError upload_error_from_http_error(const HttpError& error);

// "réponse sans id" unless the reply is an object with a non-empty string "id"
// (an id is later placed into request paths).
[[nodiscard]] std::expected<WriteAck, ApiError> parse_write_ack(const json::Value& reply);

// What to write and where; shared by both roads and by the chunked session's
// fingerprint.
struct UploadTarget {
  std::string name;                                // the file name given to the service
  std::string content_hash;                        // SHA-256 hex of the content, as the caller gave it
  std::optional<std::string> file_id;              // the replaced remote file; absent for a new file
  std::optional<std::string> folder;               // the receiving folder; absent at the root
  std::optional<std::string> expected_updated_at;  // the version the caller last saw
};

// The simple upload's multipart/form-data body: a "file" part carrying only
// Content-Disposition with the escaped file name, then "content_hash",
// "file_id" or "create_only", "folder", "expected_updated_at" as plain fields.
std::string build_upload_form(std::string_view boundary, const UploadTarget& target, std::string_view content);

// One multipart request (two after a first 401) of `content`, the whole file.
[[nodiscard]] HttpResult<WriteAck> upload_simple(const ApiClient& api, std::string_view content,
                                                 const UploadTarget& target, const CancelFlag& abandon = {});

// ---- Chunked sessions -------------------------------------------------------

struct ChunkedInit {
  std::string upload_id;
  std::uint64_t part_size = 0;
  bool operator==(const ChunkedInit&) const = default;
};

// SHA-256 hex of the compact JSON array [content_hash, name, folder, file_id,
// expected_updated_at, mtime] (absent values as null; `mtime` the file's time
// in nanoseconds when it was hashed): a saved session is reused only for the
// same fingerprint, so never for another state of the file, even one that
// came back to the same content.
std::string upload_fingerprint(const UploadTarget& target, std::optional<std::int64_t> mtime);

// The init request's body: its eight members in ascending key order.
std::string chunked_init_body(const UploadTarget& target, std::uint64_t size);

// Decodes an init reply. The part size must lie in 1..64 MiB ("taille de part
// serveur invalide") and the upload id must be non-empty ("réponse sans id"),
// both checked before anything is saved.
[[nodiscard]] std::expected<ChunkedInit, ApiError> parse_chunked_init(const json::Value& reply);

[[nodiscard]] HttpResult<ChunkedInit> init_chunked_upload(const ApiClient& api, const UploadTarget& target,
                                                          std::uint64_t size, const CancelFlag& abandon = {});
// Sends part `n` (`length` bytes of `fd` from `offset`).
[[nodiscard]] HttpResult<void> upload_part(const ApiClient& api, std::string_view upload_id, std::uint32_t n, int fd,
                                           std::uint64_t offset, std::uint64_t length, const CancelFlag& abandon = {});
[[nodiscard]] HttpResult<WriteAck> complete_chunked_upload(const ApiClient& api, std::string_view upload_id,
                                                           std::string_view content_hash, std::uint64_t size,
                                                           const CancelFlag& abandon = {});

// The file to upload and what the caller knew of it.
struct UploadSource {
  int fd = -1;                         // open read-only; stays the caller's
  std::string rel_path;                // the key of its upload session
  std::uint64_t size = 0;              // from a stat of `fd`
  std::optional<std::int64_t> mtime;   // nanoseconds since the epoch, from the same stat
};

// The chunked road: resumes the session of `source.rel_path` when its
// fingerprint, size and expiry still match, sends the missing parts, checks
// that the file kept its size and time, then completes. Whenever it ends with
// the file changed it drops the session and fails with FileChanged.
[[nodiscard]] UploadResult upload_chunked(const ApiClient& api, store::Store& store, const UploadSource& source,
                                          const UploadTarget& target, const CancelFlag& abandon = {});

// Uploads the file: the simple road below 8,388,608 bytes (its content read
// whole and checked against the hash, else FileChanged), else the chunked one.
[[nodiscard]] UploadResult upload_file(const ApiClient& api, store::Store& store, const UploadSource& source,
                                       const UploadTarget& target, const CancelFlag& abandon = {});

}  // namespace vorlix::api
