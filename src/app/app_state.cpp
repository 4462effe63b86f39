/*
 * Implements the session slot's locked read and swap. Builds the application state so that the
 * sync lock shares the new cancel flag, and both wake handles share one hub.
 */
#include "app/app_state.h"

#include <utility>

namespace vorlix::app {

std::optional<api::ApiClient> SessionSlot::current() const {
  std::shared_lock lock(mu);
  return client;
}

// std::exchange returns the client that was replaced, so the caller receives it after the write
// side is released.
std::optional<api::ApiClient> SessionSlot::replace(std::optional<api::ApiClient> next) {
  std::unique_lock lock(mu);
  return std::exchange(client, std::move(next));
}

AppState::AppState(std::shared_ptr<store::Store> app_store, std::filesystem::path data_dir,
                   std::shared_ptr<const Keychain> keychain)
    : data_dir(std::move(data_dir)),
      cancel_flag(std::make_shared<std::atomic<bool>>(false)),
      app_store(std::move(app_store)),
      keychain(std::move(keychain)),
      wake_hub(std::make_shared<WakeHub>()),
      wake(wake_hub),
      watch_wake(wake_hub),
      sync_lock(cancel_flag) {}

}  // namespace vorlix::app
