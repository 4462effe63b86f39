/*
 * Reads each command's declared argument keys from a JSON object into CommandArgs, then runs the
 * row's body. Failures, including thrown std::exception, become an error text. The dispatcher
 * finds rows by name. Inline rows run on the calling thread; the others run on a detached thread
 * that shares the row table through a shared_ptr. page_router lets page invocations through only
 * for names the dispatcher handles, and turns each answer into a resolve or a reject on the page's
 * reply.
 */
#include "app/commands/command_dispatcher.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vorlix/json.h"
#include "vorlix/log.h"

namespace vorlix::app {

namespace {

constexpr std::string_view kTarget = "vorlix_drive_lib::commands";

// The trailing empty string is reached only for a value outside the enumerators listed.
std::string_view key_name(ArgKey key) {
  switch (key) {
    case ArgKey::Slug: return "slug";
    case ArgKey::Paused: return "paused";
    case ArgKey::Enabled: return "enabled";
    case ArgKey::Excluded: return "excluded";
    case ArgKey::Contexts: return "contexts";
    case ArgKey::Version: return "version";
  }
  return "";
}

// Stops at the first element that is not text and returns the JSON reader's own error; an empty
// array gives an empty list.
std::expected<std::vector<std::string>, std::string> read_text_list(const json::Value& value) {
  if (value.kind() != json::Value::Kind::Array) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& element : value.as_array()) {
    auto text = json::read_string(element);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Each element must be an object with a required boolean "enabled" and an optional "slug"; for
// example [{"enabled":true}] gives one update without a slug.
std::expected<std::vector<SyncContextUpdate>, std::string> read_updates(const json::Value& value) {
  if (value.kind() != json::Value::Kind::Array) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<SyncContextUpdate> out;
  for (const auto& element : value.as_array()) {
    auto reader = json::ObjectReader::from(element, "struct SyncContextUpdate");
    if (!reader) return std::unexpected(reader.error());
    auto slug = reader->optional_string("slug");
    if (!slug) return std::unexpected(slug.error());
    auto enabled = reader->boolean("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    out.push_back({std::move(*slug), *enabled});
  }
  return out;
}

// Reads one key into `args`; the failure is the reason of the invalid-args text.
std::expected<void, std::string> read_arg(const json::ObjectReader& reader, ArgKey key, std::string_view command,
                                          CommandArgs& args) {
  const std::string_view name = key_name(key);
  // Slug is handled before the missing-key check because optional_string accepts an absent key.
  if (key == ArgKey::Slug) {
    auto slug = reader.optional_string(name);
    if (!slug) return std::unexpected(slug.error());
    args.slug = std::move(*slug);
    return {};
  }
  const json::Value* value = reader.get(name);
  if (value == nullptr) return std::unexpected(fmt::format("command {} missing required key {}", command, name));
  std::expected<void, std::string> done;
  // keep stores a successful read in the field, or records its error in `done`. That lets one
  // helper serve the bool, list and text reads.
  auto keep = [&](auto read, auto& field) {
    auto got = read();
    if (!got) done = std::unexpected(got.error());
    else field = std::move(*got);
  };
  switch (key) {
    case ArgKey::Paused: keep([&] { return reader.boolean(name); }, args.paused); break;
    case ArgKey::Enabled: keep([&] { return reader.boolean(name); }, args.enabled); break;
    case ArgKey::Excluded: keep([&] { return read_text_list(*value); }, args.excluded); break;
    case ArgKey::Contexts: keep([&] { return read_updates(*value); }, args.contexts); break;
    case ArgKey::Version: keep([&] { return reader.string(name); }, args.version); break;
    // Unreachable, because Slug returned above; the case keeps the switch covering every
    // enumerator.
    case ArgKey::Slug: break;
  }
  return done;
}

CommandAnswer failure(std::string text) { return std::unexpected(std::move(text)); }

const json::Value& empty_object() {
  // Parsed once, on first use, and shared by every call whose arguments are not an object.
  static const json::Value empty = *json::parse("{}");
  return empty;
}

}  // namespace

std::string json_bool(bool value) { return value ? "true" : "false"; }

CommandAnswer run_command(const CommandRow& row, AppHandle& app, DesktopFacilities& desktop, const json::Value& args) {
  try {
    AppState* state = nullptr;
    if (row.needs_state) {
      state = app.registered_state();
      if (state == nullptr) return failure(fmt::format("application state not registered for command `{}`", row.name));
    }
    CommandContext context{app, state, desktop, {}};
    // Arguments that are not an object, such as null, are read as {}. Optional slug reads then
    // succeed, and required keys fail with the missing-key text.
    auto reader = json::ObjectReader::from(args.kind() == json::Value::Kind::Object ? args : empty_object(), "arguments");
    // Keys are read in the row's order and the first failure stops the command, e.g. "invalid args
    // `paused` for command `…`: command … missing required key paused".
    for (ArgKey key : row.keys) {
      if (auto read = read_arg(*reader, key, row.name, context.args); !read) {
        return failure(fmt::format("invalid args `{}` for command `{}`: {}", key_name(key), row.name, read.error()));
      }
    }
    return row.body(context);
  } catch (const std::exception& e) {
    // Bodies report failures as values; this only keeps the one-answer promise.
    logf(LogLevel::Error, kTarget, "commande {} interrompue: {}", row.name, e.what());
    return failure(fmt::format("command `{}` failed: {}", row.name, e.what()));
  }
}

CommandDispatcher::CommandDispatcher(AppHandle& app, DesktopFacilities& desktop, std::vector<CommandRow> rows)
    : app_(app), desktop_(desktop), rows_(std::make_shared<const std::vector<CommandRow>>(std::move(rows))) {}

// Scans every row and keeps the last match, so with duplicate names the later row wins; returns
// nullptr when none matches.
const CommandRow* CommandDispatcher::find_row(std::string_view name) const {
  const CommandRow* row = nullptr;
  for (const auto& candidate : *rows_) {
    if (candidate.name == name) row = &candidate;
  }
  return row;
}

bool CommandDispatcher::handles(std::string_view name) const { return find_row(name) != nullptr; }

bool CommandDispatcher::dispatch_command(CommandCall call) const {
  const CommandRow* row = find_row(call.name);
  if (row == nullptr) return false;
  // Inline rows get their reply before dispatch_command returns, on the caller's thread.
  if (row->runs == Runs::Inline) {
    call.reply(run_command(*row, app_, desktop_, call.args));
    return true;
  }
  // The call moves into a shared_ptr so that both the thread's lambda and the catch below can
  // reach its reply.
  auto pending = std::make_shared<CommandCall>(std::move(call));
  try {
    // Capturing rows_ keeps the table, and so `row`, alive even if the dispatcher is destroyed
    // first. app and desktop are captured by reference and must outlive the thread.
    std::thread([rows = rows_, row, &app = app_, &desktop = desktop_, pending] {
      pending->reply(run_command(*row, app, desktop, pending->args));
    }).detach();
  } catch (const std::system_error& e) {
    logf(LogLevel::Error, kTarget, "tâche de commande impossible: {}", e.what());
    pending->reply(failure(fmt::format("command `{}` failed: {}", row->name, e.what())));
  }
  // True means the name was claimed and a reply is on its way, not that the command succeeded.
  return true;
}

CommandRouter page_router(std::shared_ptr<const CommandDispatcher> dispatcher) {
  return [dispatcher = std::move(dispatcher)](CommandInvocation& invocation) {
    // Checked first: the reply may only be moved out of a call that is taken.
    if (!dispatcher->handles(invocation.name)) return false;
    // answer_page takes ownership of the page's reply: an answer text resolves it and an error
    // text rejects it.
    auto answer_page = [reply = std::move(invocation.reply)](CommandAnswer answer) mutable {
      if (answer) {
        reply.resolve(std::move(*answer));
      } else {
        reply.reject(std::move(answer.error()));
      }
    };
    // handles() already matched the name, so this dispatch claims the call.
    return dispatcher->dispatch_command(
        CommandCall{std::move(invocation.name), std::move(invocation.args), std::move(answer_page)});
  };
}

}  // namespace vorlix::app
