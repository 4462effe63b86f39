// Content hashing of local files (SHA-256), for the scan's proofs and the
// transfers' checks. Nothing is opened by path: both functions take ownership
// of the file descriptor they are given and close it before returning.
//
// Threads: hashing runs on the calling thread and may be stopped by the
// caller's cancel flag or by a stop flag that the caller's guard sets when it
// stops waiting.
#pragma once

#include <atomic>
#include <expected>
#include <string>

#include "vorlix/api/error.h"
#include "vorlix/api/http.h"
#include "vorlix/files.h"

namespace vorlix::api {

// Lower-case hexadecimal SHA-256 of the whole file, read from its start in
// 1 MiB pieces. Before every read the caller's `cancel` flag and the `stop`
// flag are checked: either set gives Cancelled "SYNC_CANCELLED: calcul d’empreinte
// interrompu". Rewind and read failures give "seek: {}" and "lecture: {}"
// (ApiError::Other with the system error text). Closes `file` in every case.
[[nodiscard]] std::expected<std::string, ApiError> hash_file_blocking(UniqueFd file,
                                                                      const std::atomic<bool>* cancel,
                                                                      const std::atomic<bool>& stop);

// `hash_file_blocking` with its own stop flag, which also becomes set when the
// caller's guard sets `stop` (the caller has stopped waiting). A failure of the
// hashing itself (out of memory) gives "tâche hash: {}".
[[nodiscard]] std::expected<std::string, ApiError> hash_file(UniqueFd file, const CancelFlag& cancel,
                                                             const CancelFlag& stop = {});

}  // namespace vorlix::api
