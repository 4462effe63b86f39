/*
 * Implements the status and settings commands, each answering JSON text on success or an error
 * text on failure. Config values are read through read_config, which treats a failed read as an
 * absent value, so the status reads show null or false instead of failing. Only set_paused takes
 * the sync lock, through a CommandFrame. sync_now and recent_activity open the store of each
 * enabled space in the stored list's order and stop at the first failure.
 */
#include "app/commands/status_commands.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounts/account_context.h"
#include "app/accounts/spaces.h"
#include "app/commands/command_support.h"
#include "app/coordination/command_frame.h"
#include "app/sync_service/status_publishing.h"
#include "vorlix/errors.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/config.h"

namespace vorlix::app {

namespace {

using Json = nlohmann::ordered_json;

// Compact output (indent -1); invalid UTF-8 in a stored text is replaced instead of making dump
// throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A config value; a failed read counts as absent.
std::optional<std::string> read_config(store::Store& app_store, std::string_view key) {
  // The outer result is whether the read worked; its error is dropped and becomes nullopt, exactly
  // like a missing key.
  auto value = store::get_config(app_store, key);
  return value ? *value : std::nullopt;
}

bool holds_tokens(const AppState& state) {
  // Read under the session's shared lock; signed in means a client exists and its auth holds
  // tokens, so a client without tokens counts as signed out.
  std::shared_lock lock(state.session.mu);
  return state.session.client && state.session.client->auth()->tokens().has_value();
}

Json activity_json(const store::ActivityEntry& row) {
  return Json{{"ts", row.ts},
              {"action", row.action},
              {"rel_path", row.rel_path},
              {"direction", optional_text(row.direction)},
              {"detail", optional_text(row.detail)}};
}

}  // namespace

CommandResult get_app_status(CommandContext& c) {
  AppState& state = *c.state;
  const bool signed_in = holds_tokens(state);  // the session lock is released before the store reads
  store::Store& app_store = *state.app_store;
  const auto server_url = read_config(app_store, "server_url");
  const auto user_email = read_config(app_store, "user_email");
  const auto user_name = read_config(app_store, "user_name");
  // Only the exact text "1" counts as done; an absent, unreadable or other value gives false.
  const bool onboarding_done = read_config(app_store, "onboarding_done") == "1";
  return dump(Json{{"finder_integration", false},
                   {"finder_legacy_folders", false},
                   {"server_url", optional_text(server_url)},
                   {"signed_in", signed_in},
                   {"user_email", optional_text(user_email)},
                   {"user_name", optional_text(user_name)},
                   {"onboarding_done", onboarding_done},
                   {"resume_pending", state.resume_pending.load()}});
}

CommandResult get_sync_status(CommandContext& c) {
  // Copies the optional status out under last_status's guard; the outer result fails only when
  // that guard is broken, and its error text becomes the answer.
  auto stored = c.state->last_status.read([](const std::optional<SyncStatus>& status) { return status; });
  if (!stored) return std::unexpected(stored.error());
  // Before the first publication the answer is the JSON null text.
  return *stored ? serialize_sync_status(**stored) : std::string(kJsonNull);
}

CommandResult get_paused(CommandContext& c) {
  return json_bool(read_config(*c.state->app_store, "paused") == "1");
}

CommandResult set_paused(CommandContext& c) {
  AppState& state = *c.state;
  const bool paused = c.args.paused;
  // Taken before the write, so the running cycle is cancelled and the write and publication happen
  // with the loop idle; on a failed write the frame still wakes the loop if it stopped a cycle.
  CommandFrame frame(state.sync_lock, state.wake);
  if (auto written = store::set_config(*state.app_store, "paused", paused ? "1" : "0"); !written) {
    return std::unexpected(written.error().text());
  }
  publish_sync_status(c.app, paused ? "paused" : "syncing", std::nullopt, std::nullopt, std::nullopt, false);
  // Marked only after the write succeeded; the frame's destructor then wakes the loop once, when
  // this function returns.
  frame.changed();
  return std::string(kJsonNull);
}

CommandResult sync_now(CommandContext& c) {
  AppState& state = *c.state;
  // Runs without the sync lock, so the clearing may happen while a cycle is running.
  for (const auto& space : load_sync_contexts(*state.app_store)) {
    if (!space.enabled) continue;
    auto space_store = open_account_context(state, space);
    if (!space_store) return std::unexpected(space_store.error());
    if (auto cleared = store::clear_transfer_retries(**space_store); !cleared) {
      return std::unexpected(cleared.error().text());
    }
  }
  // Reached only when every enabled space was cleared; the Wake keeps its permit, so the wake is
  // not lost when the loop is busy with a cycle.
  state.wake.notify_one();
  return std::string(kJsonNull);
}

CommandResult open_logs_folder(CommandContext& c) {
  auto directory = c.desktop.log_directory();
  if (!directory) return std::unexpected(directory.error());
  std::error_code ec;
  // create_directories also succeeds when the folder already exists, so only a real failure
  // answers its OS text.
  std::filesystem::create_directories(*directory, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  if (auto opened = c.desktop.open(*directory); !opened) return std::unexpected(opened.error());
  return std::string(kJsonNull);
}

CommandResult get_autostart(CommandContext& c) {
  auto enabled = c.desktop.autostart_enabled();
  if (!enabled) return std::unexpected(enabled.error());
  return json_bool(*enabled);
}

CommandResult set_autostart(CommandContext& c) {
  const bool enabled = c.args.enabled;
  if (auto changed = c.desktop.set_autostart(enabled); !changed) return std::unexpected(changed.error());
  // Written only after the system setting changed; a failed write answers its text with the system
  // setting already changed.
  if (auto written = store::set_config(*c.state->app_store, "autostart_preference", enabled ? "1" : "0"); !written) {
    return std::unexpected(written.error().text());
  }
  return std::string(kJsonNull);
}

CommandResult recent_activity(CommandContext& c) {
  // Each space gives at most 20 rows and the merged list is cut to 20 again: with 3 spaces up to
  // 60 rows are sorted and the 20 newest are kept.
  constexpr std::int64_t kShown = 20;
  AppState& state = *c.state;
  std::vector<SyncContext> spaces = load_sync_contexts(*state.app_store);
  std::erase_if(spaces, [](const SyncContext& space) { return !space.enabled; });
  std::vector<store::ActivityEntry> rows;
  for (const auto& space : spaces) {
    auto space_store = open_account_context(state, space);
    if (!space_store) return std::unexpected(space_store.error());
    auto recent = store::list_recent_activity(**space_store, kShown);
    if (!recent) return std::unexpected(recent.error().text());
    for (auto& row : *recent) {
      // The space name is put in front only when more than one space is enabled, for example "Work
      // › docs/a.txt"; with one space the paths stay bare.
      if (spaces.size() > 1) row.rel_path = fmt::format("{} › {}", space.name, row.rel_path);
      rows.push_back(std::move(row));
    }
  }
  // Stable sort by descending ts: rows with equal timestamps keep the order of the spaces and,
  // inside a space, the order the store gave.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ts > b.ts; });
  if (rows.size() > static_cast<std::size_t>(kShown)) rows.resize(kShown);
  Json list = Json::array();
  for (const auto& row : rows) list.push_back(activity_json(row));
  return dump(list);
}

CommandResult get_quota(CommandContext& c) {
  // Fails with the session's error text when signed out, before any request is sent.
  auto client = require_api_session(*c.state);
  if (!client) return std::unexpected(client.error());
  auto quota = client->quota();
  if (!quota) return std::unexpected(quota.error().text());
  return dump(Json{{"used_bytes", quota->used_bytes}, {"max_bytes", quota->max_bytes}, {"percent", quota->percent}});
}

}  // namespace vorlix::app
