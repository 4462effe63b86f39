/*
 * Keeps the registered updater settings in a function-local static guarded by a mutex.
 * register_updater overwrites them; obtain_updater copies them under the lock and builds the
 * Updater after releasing it.
 */
#include "app/updater/registry.h"

#include <mutex>
#include <optional>

namespace vorlix::app {
namespace {

struct Registry {
  std::mutex mu;
  std::optional<UpdaterConfig> config;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_updater(UpdaterConfig config) {
  std::lock_guard lock(registry().mu);
  registry().config = std::move(config);
}

std::expected<Updater, std::string> obtain_updater() {
  std::optional<UpdaterConfig> config;
  {
    std::lock_guard lock(registry().mu);
    // Copying under the lock lets Updater::create, which decodes the key, run without holding the
    // mutex.
    config = registry().config;
  }
  if (!config) return std::unexpected(std::string(kUpdaterNotConfiguredText));
  return Updater::create(std::move(*config));
}

}  // namespace vorlix::app
