// Ranged, resumable downloads into a file the caller has opened (through its
// confined folder access). Nothing is opened by path: the download takes
// ownership of the file descriptor it is given and closes it before returning.
//
// Threads: runs on the calling thread; a download is abandoned through its
// abandon flag, read at least every 100 ms even on a stalled connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/api/error.h"
#include "vorlix/api/http.h"
#include "vorlix/durable_file.h"
#include "vorlix/files.h"

namespace vorlix::api {

class ApiClient;

// Downloads the remote file `file_id` into `file` (open for reading and
// writing), resuming from the file's current length with a Range request, and
// returns the final length. At most three requests. On success the file holds
// exactly `expected_size` bytes, synced to disk, and hashes to `expected_hash`
// (compared in lower case) when one is given; an empty hash counts as none.
// On failure the bytes written so far stay, except where a wrong content was
// found (the file is then emptied), so a later call resumes from the length.
// `cancel` set while the body arrives gives Cancelled "SYNC_CANCELLED: téléchargement
// interrompu"; `abandon` set gives Abandoned (never an ApiError) and leaves the
// partial file as far as it was written. The file is synced through `calls`.
[[nodiscard]] HttpResult<std::uint64_t> download_to_file(const ApiClient& client, std::string_view file_id,
                                                         const std::optional<std::string>& expected_hash,
                                                         std::uint64_t expected_size, const CancelFlag& cancel,
                                                         UniqueFd file, const CancelFlag& abandon = {},
                                                         FileCalls& calls = system_file_calls());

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
