// What several command bodies share: the signed-in client and the space
// lookup by slug. Callable from command threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/app_state.h"
#include "app/accounts/spaces.h"
#include "vorlix/api/client.h"
#include "vorlix/store/config.h"

namespace vorlix::app {

inline constexpr std::string_view kNotSignedInText = "non connecté";
inline constexpr std::string_view kUnknownSpaceText = "contexte inconnu";

// A copy of the signed-in client, or "non connecté".
[[nodiscard]] std::expected<api::ApiClient, std::string> require_api_session(const AppState& state);

// The first stored space whose slug is absent (for a null slug) or equal byte
// for byte; "contexte inconnu" otherwise.
[[nodiscard]] std::expected<SyncContext, std::string> find_space(const AppState& state,
                                                                 const std::optional<std::string>& slug);

// Forgets the space's synchronisation state (its store opened through
// open_account_context) but what records the excluded folders' copies there:
// kept whenever folders are unticked (has_unticked_folders), whatever
// `copies` says, and with HeldCopies::Keep while its folder holds anything;
// refused with the RECOVERY_REQUIRED text while a move journal is recorded.
[[nodiscard]] std::expected<void, std::string> reset_context_store(AppState& state, const SyncContext& space,
                                                                   store::HeldCopies copies);

// Creates the folder of every enabled space with its missing parents; the
// first failure is "création de {}: {}".
[[nodiscard]] std::expected<void, std::string> create_enabled_folders(const std::vector<SyncContext>& spaces);

// The first refusal of validate_sync_contexts, in list order.
std::optional<std::string> first_refusal(const AppState& state, const std::vector<SyncContext>& spaces);

// A store failure of an operation answered as its text.
template <typename T, typename E>
[[nodiscard]] std::expected<T, std::string> with_text(std::expected<T, E> result) {
  if (!result) return std::unexpected(result.error().text());
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*result);
}

}  // namespace vorlix::app
