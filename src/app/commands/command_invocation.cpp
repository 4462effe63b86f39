/*
 * Implements the answer-once reply channel. Every path ends in answer, which clears the sink
 * before calling it. Destroying an unanswered reply, or move-assigning over one, first sends the
 * "ended without an answer" failure.
 */
#include "app/commands/command_invocation.h"

#include <utility>

#include <fmt/format.h>

namespace vorlix::app {

CommandReply::CommandReply(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}

CommandReply::~CommandReply() { fail_unanswered(); }

// Exchanging the source's sink with nullptr leaves it empty, so the moved-from reply's destructor
// sends no second answer.
CommandReply::CommandReply(CommandReply&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

CommandReply& CommandReply::operator=(CommandReply&& other) noexcept {
  if (this != &other) {
    fail_unanswered();
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

void CommandReply::resolve(std::string value_json) { answer(std::move(value_json)); }

void CommandReply::reject(std::string text) { answer(std::unexpected(std::move(text))); }

void CommandReply::answer(std::expected<std::string, std::string> outcome) {
  if (!sink_) return;
  // The sink is taken out before it runs, so a later answer, a re-entrant one or the destructor
  // finds it empty and does nothing.
  Sink sink = std::exchange(sink_, nullptr);
  sink(std::move(outcome));
}

void CommandReply::fail_unanswered() {
  if (sink_) answer(std::unexpected(fmt::format("Command {} ended without an answer", command_)));
}

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string invalid_argument(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`", key, command);
}

}  // namespace vorlix::app
