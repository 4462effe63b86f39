// The version of this program, as the configuration, the update status and the
// updater's comparison all read it.
#pragma once

#include <string_view>

#include "vorlix/version.h"

namespace vorlix::app {

inline constexpr std::string_view kAppVersion = vorlix::kVersion;

}  // namespace vorlix::app
