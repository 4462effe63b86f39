// Where the update operations obtain their updater: the start-up registers the
// configuration's settings (manifest address, public key) once, before the
// update loop or an update command can run; each operation then builds its own
// `Updater` from them. Thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/updater/updater.h"

namespace vorlix::app {

inline constexpr std::string_view kUpdaterNotConfiguredText = "mise à jour non configurée";

// Sets the settings every later obtain_updater uses (a later call replaces them).
void register_updater(UpdaterConfig config);

// An updater built from the registered settings. Fails with
// kUpdaterNotConfiguredText before any registration, or with Updater::create's text.
[[nodiscard]] std::expected<Updater, std::string> obtain_updater();

}  // namespace vorlix::app
