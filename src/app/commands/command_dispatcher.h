// The command dispatcher: the one way the page reaches the core. The table is
// data, one row per command (name, inline or task, argument keys, body); the
// wrapper shared by every row reads the arguments in declared order, runs the
// body and answers the call exactly once.
//
// Threads: `dispatch_command` is called on the main thread and never waits for
// a command: an inline row is answered before it returns, every other row runs
// on a thread of its own (sign-in and dialogs block for minutes, so no small
// fixed pool). The router has no state; the AppHandle and the facilities it
// is built with must live as long as the process.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/commands/command_invocation.h"
#include "app/commands/desktop.h"
#include "vorlix/json.h"

namespace vorlix::app {

// One space toggle of save_sync_contexts.
struct SyncContextUpdate {
  std::optional<std::string> slug;
  bool enabled = false;
  bool operator==(const SyncContextUpdate&) const = default;
};

// The argument keys of the page, each read with its own type:
// "slug" text or null (missing = null); "paused" and "enabled" booleans,
// "excluded" a list of texts, "contexts" a list of SyncContextUpdate, "version"
// a text, all required.
enum class ArgKey { Slug, Paused, Enabled, Excluded, Contexts, Version };

struct CommandArgs {
  std::optional<std::string> slug;
  bool paused = false;
  bool enabled = false;
  std::vector<std::string> excluded;
  std::vector<SyncContextUpdate> contexts;
  std::string version;
};

// What a body receives. `state` is non-null for rows that need it.
struct CommandContext {
  AppHandle& app;
  AppState* state;
  DesktopFacilities& desktop;
  CommandArgs args;
};

// Success: the answer as compact JSON text. Failure: the text shown to the user.
using CommandResult = std::expected<std::string, std::string>;
using CommandBody = std::function<CommandResult(CommandContext&)>;

enum class Runs { Inline, Task };

struct CommandRow {
  std::string name;
  Runs runs = Runs::Task;
  bool needs_state = true;
  std::vector<ArgKey> keys;
  CommandBody body;
};

// An answer: the value as JSON text, or the failure text (which the bridge
// hands to the page as a JSON string).
using CommandAnswer = std::expected<std::string, std::string>;
using CommandResponder = std::move_only_function<void(CommandAnswer)>;

// One call of the page: name, arguments (a JSON object; any other value counts
// as an empty one) and the responder, called exactly once by the dispatcher
// when it handles the call.
struct CommandCall {
  std::string name;
  json::Value args;
  CommandResponder reply;
};

class CommandDispatcher {
 public:
  CommandDispatcher(AppHandle& app, DesktopFacilities& desktop, std::vector<CommandRow> rows);

  // true when the name equals a row's name byte for byte (the call is then
  // answered now or later); false otherwise, the call dropped unanswered (the
  // bridge answers "Command {} not found").
  bool dispatch_command(CommandCall call) const;

  // true when a row bears this name (the same byte match as dispatch_command).
  bool handles(std::string_view name) const;

 private:
  const CommandRow* find_row(std::string_view name) const;

  AppHandle& app_;
  DesktopFacilities& desktop_;
  std::shared_ptr<const std::vector<CommandRow>> rows_;
};

// The bridge's router over `dispatcher`: a name the dispatcher handles takes
// the invocation (its reply answered with the command's value or failure
// text); any other name leaves the invocation untouched.
CommandRouter page_router(std::shared_ptr<const CommandDispatcher> dispatcher);

// The wrapper: arguments, body, answer. Runs on the calling thread.
[[nodiscard]] CommandAnswer run_command(const CommandRow& row, AppHandle& app, DesktopFacilities& desktop,
                                        const json::Value& args);

// Answer texts shared by the bodies.
inline constexpr std::string_view kJsonNull = "null";
std::string json_bool(bool value);

}  // namespace vorlix::app
