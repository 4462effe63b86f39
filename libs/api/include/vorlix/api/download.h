// Content hashing of local files and ranged, resumable downloads into a file
// the caller has opened (through its confined folder access).
//
// Neither function opens anything by path. Both take ownership of the file
// descriptor they are given and close it before returning.
//
// Threads: everything runs on the calling thread. Hashing may be stopped by the
// caller's cancel flag or by a stop flag that the caller's guard sets when it
// stops waiting; a download is abandoned through its abandon flag, read at
// least every 100 ms even on a stalled connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/api/error.h"
#include "vorlix/api/http.h"
#include "vorlix/store/mirror.h"

namespace vorlix::api {

class ApiClient;

// A flag another thread may set to ask an operation to stop.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// Lower-case hexadecimal SHA-256 of the whole file, read from its start in
// 1 MiB pieces. Before every read the caller's `cancel` flag and the `stop`
// flag are checked: either set gives "SYNC_CANCELLED: calcul d’empreinte
// interrompu". Rewind and read failures give "seek: {}" and "lecture: {}"
// (ApiError::Other with the system error text). Closes `file` in every case.
std::expected<std::string, ApiError> hash_file_blocking(store::UniqueFd file, const std::atomic<bool>* cancel,
                                                        const std::atomic<bool>& stop);

// `hash_file_blocking` with its own stop flag, which also becomes set when the
// caller's guard sets `stop` (the caller has stopped waiting). A failure of the
// hashing itself (out of memory) gives "tâche hash: {}".
std::expected<std::string, ApiError> hash_file(store::UniqueFd file, const CancelFlag& cancel,
                                               const CancelFlag& stop = {});

// Downloads the remote file `file_id` into `file` (open for reading and
// writing), resuming from the file's current length with a Range request, and
// returns the final length. At most three requests. On success the file holds
// exactly `expected_size` bytes, synced to disk, and hashes to `expected_hash`
// (compared in lower case) when one is given; an empty hash counts as none.
// On failure the bytes written so far stay, except where a wrong content was
// found (the file is then emptied), so a later call resumes from the length.
// `cancel` set while the body arrives gives "SYNC_CANCELLED: téléchargement
// interrompu"; `abandon` set gives Abandoned (never an ApiError) and leaves the
// partial file as far as it was written.
HttpResult<std::uint64_t> download_to_file(const ApiClient& client, std::string_view file_id,
                                           const std::optional<std::string>& expected_hash,
                                           std::uint64_t expected_size, const CancelFlag& cancel,
                                           store::UniqueFd file, const CancelFlag& abandon = {});

// A parsed "Content-Range: bytes start-end/total" value (start <= end < total).
struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

// Strict reading of a 206 reply's Content-Range: printable ASCII only, the
// lower-case "bytes " prefix, three unsigned 64-bit decimal numbers (an
// optional leading '+', no other sign, no spaces, no "*"), start <= end < total.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace vorlix::api
