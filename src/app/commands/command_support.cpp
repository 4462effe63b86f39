#include "app/commands/command_support.h"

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

}  // namespace vorlix::app
