// The facade's levels as the log outputs write them, and spdlog's levels
// mapped back, for sinks that format lines themselves. Pure, thread-safe.
#pragma once

#include <string_view>

#include <spdlog/common.h>

#include "vorlix/log.h"

namespace vorlix {

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view log_level_name(LogLevel level);

// spdlog's levels above warn (err, critical, off) are Error.
LogLevel log_level_from_spdlog(spdlog::level::level_enum level);

}  // namespace vorlix
