// What the page's bridge hands to the command layer: one invocation of a named
// command, and the channel through which it is answered.
//
// The bridge (src/shell) builds the invocation on the main thread and passes it
// to a CommandRouter; the router runs the command wherever it likes and answers
// through the reply, from any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "vorlix/json.h"

namespace vorlix::app {

// The answer channel of one call. Move-only. Answered at most once, from any
// thread: resolve with the JSON text of the result ("null" when the command
// has none) or reject with the failure text. A reply destroyed unanswered
// answers the failure "Command {name} ended without an answer", so the page's
// call never hangs and never reads as a success.
class CommandReply {
 public:
  using Sink = std::move_only_function<void(std::expected<std::string, std::string> outcome)>;

  CommandReply(std::string command, Sink sink);
  ~CommandReply();
  CommandReply(CommandReply&& other) noexcept;
  CommandReply& operator=(CommandReply&& other) noexcept;

  void resolve(std::string value_json);
  void reject(std::string text);

 private:
  void answer(std::expected<std::string, std::string> outcome);
  void fail_unanswered();

  std::string command_;
  Sink sink_;  // empty once answered or moved from
};

struct CommandInvocation {
  std::string name;
  json::Value args;          // always an object
  std::string window_label;  // the calling window ("onboarding")
  CommandReply reply;
};

// The command layer's router. For one of its command names it takes the
// invocation (moves it out, reply included) and returns true; for any other
// name it leaves the invocation untouched and returns false, and the bridge
// answers the page with command_not_found. Called on the main thread.
using CommandRouter = std::function<bool(CommandInvocation& invocation)>;

// "Command {} not found": the failure of a name no router handles.
std::string command_not_found(std::string_view command);

// The failure of a missing or mistyped argument, naming the key and the command.
std::string invalid_argument(std::string_view command, std::string_view key);

}  // namespace vorlix::app
