#include "app/commands/command_support.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/accounts/account_context.h"
#include "vorlix/errors.h"
#include "vorlix/store/config.h"

namespace vorlix::app {

std::expected<api::ApiClient, std::string> require_api_session(const AppState& state) {
  auto client = state.session.current();
  if (!client) return std::unexpected(std::string(kNotSignedInText));
  return std::move(*client);
}

std::expected<SyncContext, std::string> find_space(const AppState& state, const std::optional<std::string>& slug) {
  for (auto& space : load_sync_contexts(*state.app_store)) {
    if (space.slug == slug) return std::move(space);
  }
  return std::unexpected(std::string(kUnknownSpaceText));
}

std::expected<void, std::string> reset_context_store(AppState& state, const SyncContext& space,
                                                     store::HeldCopies copies) {
  auto space_store = open_account_context(state, space);
  if (!space_store) return std::unexpected(space_store.error());
  // While folders are unticked, their copies may lie wherever the space's
  // folder is now: its own folder gone or emptied may come back with them,
  // and a new place may be the old folder reached through another path (a
  // disk mounted elsewhere) or hold another copy of it. Their rows stay, and
  // a folder gone or bare reads as an unavailable volume until it is back.
  // Once the person ticks them all again (the way out for a folder lost for
  // good), nothing is held back there and the space starts over from the
  // service.
  if (has_unticked_folders(**space_store)) copies = store::HeldCopies::Keep;
  else if (is_missing_or_bare(space.root_path)) copies = store::HeldCopies::Forget;
  return with_text(store::reset_context_store(**space_store, copies));
}

std::expected<void, std::string> create_enabled_folders(const std::vector<SyncContext>& spaces) {
  for (const auto& space : spaces) {
    if (!space.enabled) continue;
    std::error_code ec;
    std::filesystem::create_directories(space.root_path, ec);
    if (ec) return std::unexpected(fmt::format("création de {}: {}", space.root_path, os_error_text(ec.value())));
  }
  return {};
}

std::optional<std::string> first_refusal(const AppState& state, const std::vector<SyncContext>& spaces) {
  for (auto& refusal : validate_sync_contexts(state, spaces)) {
    if (refusal) return refusal;
  }
  return std::nullopt;
}

}  // namespace vorlix::app
