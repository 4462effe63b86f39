// Short French messages for the error texts a pass can end with. Pure.
// Errors: none.
#pragma once

#include <string>
#include <string_view>

#include "vorlix/sync/error.h"

namespace vorlix::sync {

// The message for an error text that holds no file path or name (a store's,
// a sign-in's): its words choose it.
std::string user_message_for_error(std::string_view error);

// The message shown in the synchronisation status for a failed pass, chosen by
// its kind alone: the text can hold a file's path or name, whose words say
// nothing. A suspension shows its own text.
std::string user_message_for(const SyncError& error);

// What the words of an error's own message say, in the order the messages test
// them: a browser verification, an unreachable service, full storage; else Other.
// Only for a text without local paths, such as a service's reply.
SyncError::Kind kind_said_by(std::string_view own_message);

// True when the text means the account's storage is full.
bool is_storage_full(std::string_view error);

}  // namespace vorlix::sync
