// Short French messages for the error texts a pass can end with. Pure.
// Errors: none.
#pragma once

#include <string>
#include <string_view>

namespace vorlix::sync {

// The message shown in the synchronisation status for a failed pass's text.
std::string user_message_for_error(std::string_view error);

// True when the text means the account's storage is full.
bool is_storage_full(std::string_view error);

}  // namespace vorlix::sync
