// Settings: the key/value rows of table config, and the operations that act on
// groups of them. Each function taking a Store takes the store's lock for its
// whole duration.
// Errors: StoreError::Sqlite with the library's message, StoreError::Locked on
// a poisoned store (Store operations only), and RecoveryRequired from
// reset_context_store as said there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorlix/store/store.h"

namespace vorlix::store {

// The value of `key`, or nullopt when no row has it.
[[nodiscard]] StoreResult<std::optional<std::string>> get_config(Store& store, std::string_view key);
// Inserts the row or replaces the value of an existing key.
[[nodiscard]] StoreResult<void> set_config(Store& store, std::string_view key, std::string_view value);
// Deletes the row; an absent key is no error.
[[nodiscard]] StoreResult<void> delete_config(Store& store, std::string_view key);

// The same three on a connection the caller already holds (inside
// Store::with_connection, typically within a transaction); they take no lock.
[[nodiscard]] StoreResult<std::optional<std::string>> get_config(Connection& conn, std::string_view key);
[[nodiscard]] StoreResult<void> set_config(Connection& conn, std::string_view key, std::string_view value);
[[nodiscard]] StoreResult<void> delete_config(Connection& conn, std::string_view key);

// Records `owner` as sync_owner when none is recorded; true when the recorded
// owner is `owner`. The recorded owner is never replaced.
[[nodiscard]] StoreResult<bool> claim_sync_owner(Store& store, std::string_view owner);
// Deletes every "transfer_retry:" record of the store.
[[nodiscard]] StoreResult<void> clear_transfer_retries(Store& store);
// Deletes local_move_journal and local_move_staged.
[[nodiscard]] StoreResult<void> clear_move_journal(Store& store);
// Whether the excluded folders' copies still lie where the store records them.
enum class HeldCopies {
  Keep,    // the space keeps its folder: what was made in them must stay held
  Forget,  // none can lie where the space starts: nothing is excluded, and its folder is another or gone
};
// Forgets the synchronisation state of a space (entries, replay queue, upload
// sessions, retry records, anchor, pending whole-listing request, deletion
// plans), but with HeldCopies::Keep the rows of what this device holds back
// (the rows set aside, those of the folders of the stored exclusion list
// whether applied yet or not, each row whose parent has no row, and what is
// reachable from any of them through its parent) and the applied exclusion
// list: forgotten, the next pass would send each copy the service moved or
// renamed up as a new folder. Refused with RecoveryRequired, deleting
// nothing, while a move journal exists.
[[nodiscard]] StoreResult<void> reset_context_store(Store& store, HeldCopies copies);

}  // namespace vorlix::store
