// The rows of the command router: the core's commands, and the three update
// commands whose bodies the shell's updater hands in.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/commands/command_dispatcher.h"

namespace vorlix::app {

// The core's rows, in the order of the page's table.
std::vector<CommandRow> app_command_rows();

// The bodies of the update commands, built by the shell.
struct UpdateCommands {
  // The UpdateStatus as JSON, or the broken-lock text; answered inline.
  std::function<CommandResult()> get_update_status;
  std::function<std::expected<void, std::string>(AppHandle&)> check_update;
  std::function<std::expected<void, std::string>(AppHandle&, const std::string& version)> install_update;
};

// get_update_status (inline), check_update, install_update {"version"}.
std::vector<CommandRow> update_command_rows(UpdateCommands bodies);

}  // namespace vorlix::app
