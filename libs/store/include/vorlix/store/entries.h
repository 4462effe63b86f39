// Tracked items of a space: table entries. Each function takes the store's lock
// for its whole duration; multi-statement ones run as one transaction.
// Errors: StoreError::Sqlite with the library's message (a constraint such as
// "UNIQUE constraint failed: entries.rel_path", a column of another storage
// class: "Invalid column type …"), StoreError::Locked on a poisoned store; a
// failed transaction leaves nothing of it behind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/store/store.h"

namespace vorlix::store {

// One row of entries, fields in column order. Absent optionals are NULL.
struct Entry {
  std::string remote_id{};
  std::string item_type{};  // "file" or "folder"
  std::optional<std::string> parent_remote_id{};
  std::string name{};
  std::string rel_path{};
  std::optional<std::int64_t> size_bytes{};
  std::string remote_updated_at{};
  std::optional<std::string> remote_hash{};
  std::optional<std::int64_t> local_mtime_ns{};
  std::optional<std::int64_t> local_size{};
  std::optional<std::string> local_hash{};
  std::string status = "synced";
  std::optional<std::string> last_error{};

  bool operator==(const Entry&) const = default;
};

// The column list every entries query names, in Entry field order.
extern const char* const ENTRY_COLUMNS;

// Reads the current row of a statement selecting ENTRY_COLUMNS (strict types).
[[nodiscard]] StoreResult<Entry> read_entry(const Statement& stmt);

[[nodiscard]] StoreResult<std::vector<Entry>> load_entries(Store& store);
// The rows strictly under `folder` (their path starts with it and '/'), read
// through the path index.
[[nodiscard]] StoreResult<std::vector<Entry>> entries_under(Store& store, std::string_view folder);
// Reads the rows one at a time into one Entry handed to `each`, which may take
// its texts (the next row overwrites it). The store's lock is held throughout:
// `each` must not call the store. Stops at the first failed read.
[[nodiscard]] StoreResult<void> for_each_entry(Store& store, const std::function<void(Entry&)>& each);
[[nodiscard]] StoreResult<std::optional<Entry>> entry_by_path(Store& store, std::string_view rel_path);
[[nodiscard]] StoreResult<std::optional<Entry>> entry_by_id(Store& store, std::string_view remote_id);
// The path of each id's row, in the order given (none: no row), read under
// one lock through one statement.
[[nodiscard]] StoreResult<std::vector<std::optional<std::string>>> entry_paths_by_id(
    Store& store, std::span<const std::string_view> remote_ids);
// The id of the row at each path, likewise.
[[nodiscard]] StoreResult<std::vector<std::optional<std::string>>> entry_ids_by_path(
    Store& store, std::span<const std::string_view> rel_paths);
// Inserts, or replaces every field of the row with the same remote_id.
[[nodiscard]] StoreResult<void> upsert_entry(Store& store, const Entry& entry);
[[nodiscard]] StoreResult<void> delete_entry(Store& store, std::string_view remote_id);
// The same on a connection the caller holds (inside its own transaction).
[[nodiscard]] StoreResult<void> delete_entry(Connection& conn, std::string_view remote_id);
// Sets status 'ignored' on each path and everything under it.
[[nodiscard]] StoreResult<void> mark_entries_ignored(Store& store, const std::vector<std::string>& rel_paths);
// Moves every row strictly under `old_path` under `new_path`, then upserts
// `moved` (the item's own row) when given. One transaction.
[[nodiscard]] StoreResult<void> rename_entry_subtree(Store& store, std::string_view old_path, std::string_view new_path,
                                                     const std::optional<Entry>& moved);
// One tracked item's move as its rows follow it. The views name the caller's
// strings, which outlive the call.
// A row following its item's move takes the service's version only where its
// content is known to be the one the row records: a folder's, or a file whose
// listed `remote_hash` is the row's. Any other file keeps the version it
// records, so that a change of content the service made beside the move still
// shows on the next pass, until the download or conflict that brings it
// records the new version itself (tests: EntriesTest.MovedRowTakesTheServiceVersionOnlyForKnownContent,
// Stories MovedWhileEdited.ServiceEditComesDownAfterTheFailedDownloadBesideTheMove).
struct EntryPlace {
  std::string_view name;
  std::optional<std::string_view> parent_remote_id;
  std::string_view remote_updated_at;
  std::optional<std::string_view> remote_hash{};  // as the service lists it, if it does
};
struct EntryMove {
  std::string_view remote_id;
  std::string_view old_path;
  std::string_view new_path;
  std::optional<EntryPlace> place;  // none: the item's own row is left as it is
};
// Each move in order, on a connection the caller holds inside its own
// transaction, with statements prepared once for all: every row strictly under
// old_path goes under new_path, then the item's own row, when `place` is given
// and the row exists, takes new_path and the place's fields (the rest kept:
// the rows rename_entry_subtree leaves with the row read back and so changed).
// Each move is all or nothing (a savepoint): answers its own outcome, in order.
// An error of the whole answer (a failed savepoint) leaves the transaction to
// be rolled back.
[[nodiscard]] StoreResult<std::vector<StoreResult<void>>> follow_entry_moves(Connection& conn,
                                                                           std::span<const EntryMove> moves);
// One move followed as follow_entry_moves does, in a transaction of its own.
[[nodiscard]] StoreResult<void> follow_entry_move(Store& store, const EntryMove& move);
// Deletes the row and every row reachable from it through parent_remote_id,
// but for a set-aside ('ignored') row and what is reachable only through it:
// the copy of an excluded folder stays held where it lies here, inside the
// folder or moved inside it by the service, and so do its rows, whatever the
// service listed of what the folder held. The walk never enters a `kept` row
// (one whose item the caller knows lives on elsewhere) either.
[[nodiscard]] StoreResult<void> delete_entry_subtree(Store& store, std::string_view remote_id,
                                                     std::span<const std::string> kept = {});
// A row held back here (set aside, or of a tracked item the service moved into
// an excluded folder) and the name and parent the service now gives its item.
struct HeldPlace {
  std::string_view remote_id;
  std::string_view name;
  std::optional<std::string_view> parent_remote_id;
};
// Gives the row of each of `places` the service's name and parent, keeping its
// rel_path (where the local copy lies). One transaction.
[[nodiscard]] StoreResult<void> follow_held_places(Store& store, std::span<const HeldPlace> places);
// Deletes the row at `rel_path` and every row whose path lies under it.
[[nodiscard]] StoreResult<void> delete_entries_at(Store& store, std::string_view rel_path);

// The text each row keeps of the folder that is its excluded folder's copy
// here (column held_copy_identity, written by the engine: no other
// operation writes it, and it goes only with its row), by remote id.
using HeldCopyIdentityTexts = std::map<std::string, std::string>;
[[nodiscard]] StoreResult<HeldCopyIdentityTexts> load_held_copy_identity_texts(Store& store);
// Keeps each text of `texts` on its row (an id with no row keeps nothing) and
// clears the column of every other row. One transaction.
[[nodiscard]] StoreResult<void> save_held_copy_identity_texts(Store& store, const HeldCopyIdentityTexts& texts);

// Remote ids of the file rows whose recorded local time is not older than the
// moment the row was written (updated_at_local, to the second) by more than
// `margin_seconds`: a write in the same file-time tick as the row would leave
// size and time as recorded, so such a row's content must be hashed.
[[nodiscard]] StoreResult<std::vector<std::string>> racily_clean_entry_ids(Store& store, std::int64_t margin_seconds);
// Sets updated_at_local to now on each row of `ids` whose local time, size and
// hash still equal the given ones (a content check proved them), in one transaction.
struct CheckedEntry {
  std::string remote_id;
  std::int64_t local_mtime_ns = 0;
  std::int64_t local_size = 0;
  std::string local_hash;
};
[[nodiscard]] StoreResult<void> refresh_entry_record_times(Store& store, const std::vector<CheckedEntry>& checked);

struct StoreCounts {
  std::int64_t entries = 0;
  std::int64_t pending_remote = 0;
  std::int64_t upload_sessions = 0;
};
[[nodiscard]] StoreResult<StoreCounts> count_store_rows(Store& store);

}  // namespace vorlix::store
