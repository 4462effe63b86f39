// The download step: brings one remote file into the space folder.
//
// Content goes first into a partial file ".vorlix/tmp/{item}.{version}.part"
// named after the item and its exact remote version, so an interrupted
// download resumes; once the downloads of a pass have run, the partials of
// items the service no longer holds, or holds at another version, are thrown
// away (clear_unwanted_partials), and no download reads the folder. Only a
// complete, verified file is moved to its place; the local file found there
// goes to quarantine when it is the unchanged tracked copy, and stays beside
// it as a conflict copy otherwise. So does the item's copy at the place its
// row named, when the file comes down elsewhere (moved on the service, or
// carried off by a folder's move): changed since its row, it is a conflict
// copy that goes up, never only in the quarantine. A cancellation abandons the transfer within
// 100 ms and keeps the partial file. Runs on the pass's thread.
// Errors: display texts: a store or file failure's text() (prefixed by the
// operation that failed, such as "rename final: "), the service's error text,
// kDownloadAbandonedText, "taille distante absente ou invalide ; téléchargement
// refusé" or "état distant manquant"; run_download returns only a retry
// record's text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/store/entries.h"
#include "vorlix/store/mirror.h"
#include "vorlix/store/retry.h"
#include "vorlix/sync/apply_step.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

struct SyncEngine;

inline constexpr std::string_view kPartialDir = ".vorlix/tmp";
inline constexpr std::string_view kDownloadAbandonedText = "téléchargement interrompu ; fichier temporaire conservé";

// "{sha256(remote_id)}.{first 16 hex of sha256(updated_at \n size \n hash)}.part".
std::string partial_file_name(std::string_view remote_id, std::string_view updated_at, std::uint64_t size,
                              const std::optional<std::string>& expected_hash);

// Removes from the partials folder every partial file of an item `remote`
// (the pass's view of the service) does not hold at the version it describes:
// a trashed item, a version replaced, an id the service named once. The
// partial of a file the pass leaves unplaced or does not download this time
// (held back until an inclusion, its retry not due) stays for the download
// that resumes it, so the folder never holds more than one partial per file
// the service holds; an excluded folder's items are not in the view: their
// partials go. Files of other names are left alone. Never fails: the first
// failure ends the clearing with a warning (what it leaves goes at a later
// clearing).
void clear_unwanted_partials(const SyncEngine& engine, const RemoteView& remote);

// Makes the folders `rel_path` lies in (not `rel_path` itself). A file no
// row stands for, holding the name of one of them, goes aside first as a
// conflict copy (sent next pass), so that what the service holds under a
// name left out here can still be made; a tracked file in the way is left
// to its own action, and the error is the file failure's text(). What goes
// aside joins `step.set_aside`.
std::expected<void, std::string> make_folders_of(ApplyStep& step, const store::Mirror& mirror,
                                                 std::string_view rel_path);

// Deletes the entries row at `rel_path` when it belongs to another remote id,
// and notes that id in `step.displaced_ids`.
[[nodiscard]] std::expected<void, std::string> release_entry_path(ApplyStep& step, std::string_view rel_path,
                                                                  std::string_view remote_id);

// Writes the "synced" row of the local file at `rel_path` as the copy of `item`.
[[nodiscard]] std::expected<void, std::string> record_synced_file(ApplyStep& step, const std::string& remote_id,
                                                                  const RemoteItem& item, const std::string& rel_path,
                                                                  const std::optional<std::string>& hash);

// The "synced" row of the local file at `rel_path` (described by `local`, when
// known) as the copy of `item`; `hash` stands in for a hash either side lacks.
store::Entry synced_file_row(const std::string& remote_id, const RemoteItem& item, const std::string& rel_path,
                             const store::Metadata* local, const std::optional<std::string>& hash);

// Downloads `remote_id` (as the step's remote view describes it) to
// `rel_path`, checked against `expected_hash` when given. Its row joins
// `step.placed`, for record_placed_files, with that hash, or without one the
// hash read from the downloaded file.
[[nodiscard]] std::expected<void, std::string> download_item(ApplyStep& step, const std::string& remote_id,
                                                             const std::string& rel_path,
                                                             const std::optional<std::string>& expected_hash);

// Flushes once each folder that files of `step.placed` were put in, then
// writes their rows, in order, and empties `step.placed`. A file whose folder
// flush or row fails stays in place, unrecorded, its change deferred to the
// next pass (logged, counted in `errors`).
void record_placed_files(ApplyStep& step);

// One action of the download bucket, once its progress step is taken: the
// retry test, the transfer and its reporting. Stops the step only when the
// retry record cannot be read or written.
[[nodiscard]] std::expected<void, std::string> run_download(ApplyStep& step, const std::string& remote_id,
                                                            const std::string& rel_path,
                                                            const std::optional<std::string>& expected_hash,
                                                            const store::TransferRetry& retry);

}  // namespace vorlix::sync
