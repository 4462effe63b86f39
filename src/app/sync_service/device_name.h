// The name of this device, given to conflict copies: HOSTNAME, else
// COMPUTERNAME, else what the "hostname" command prints; "cet appareil" when
// that is empty. Reads the environment: call it from one thread at a time
// with no concurrent setenv.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::app {

inline constexpr std::string_view kDefaultDeviceName = "cet appareil";

// The current process's device name (environment, then the command found on PATH).
std::string device_name();

// The rule itself: each variable counts when set and valid UTF-8 and is taken
// unchanged; an empty one (HOSTNAME or COMPUTERNAME) ends the search. The
// command's output counts when valid UTF-8, trimmed of white space, with every
// trailing ".local" removed. `run_hostname` gives the raw output, or nothing
// when the command cannot run.
std::string device_name_from(const std::optional<std::string>& hostname, const std::optional<std::string>& computername,
                             const std::function<std::optional<std::string>()>& run_hostname);

// Standard output of "hostname" (searched on PATH, run without a shell, no
// arguments, exit status ignored), or nothing when it cannot be started.
std::optional<std::string> run_hostname_command();

}  // namespace vorlix::app
