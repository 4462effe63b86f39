// The version of this program, as the configuration, the update status and the
// updater's comparison all read it.
#pragma once

#include <string_view>

namespace vorlix::app {

inline constexpr std::string_view kAppVersion = "0.1.0-beta.5";

}  // namespace vorlix::app
