#include "app/commands/space_commands.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/accounts/account_context.h"
#include "app/accounts/spaces.h"
#include "app/commands/command_support.h"
#include "app/coordination/command_frame.h"
#include "vorlix/errors.h"
#include "vorlix/hash.h"
#include "vorlix/json.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"
#include "vorlix/unicode.h"

namespace vorlix::app {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "vorlix_drive_lib::commands";

// The characters a folder name may not hold on the desktops the files reach.
std::string sanitized(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    const bool c1_control = byte == 0xC2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(raw[i + 1]) <= 0x9F;
    if (c1_control) {
      out += '_';
      ++i;
    } else if (byte < 0x20 || byte == 0x7F || std::string_view("/\\:<>\"|?*").find(raw[i]) != std::string_view::npos) {
      out += '_';
    } else {
      out += raw[i];
    }
  }
  return std::string(trim_white_space_start(out));
}

// What becomes of the space's folder when it changes place: true when it moved.
std::expected<bool, std::string> move_or_reset(AppState& state, const SyncContext& before, const std::string& to,
                                               bool old_ok) {
  const std::string& from = before.root_path;
  if (old_ok && fs::path(from) == fs::path(to)) return false;
  std::error_code ec;
  if (old_ok && fs::is_directory(from, ec) && !fs::exists(fs::symlink_status(to, ec))) {
    fs::create_directories(fs::path(to).parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    fs::rename(from, to, ec);
    if (!ec) {
      logf(LogLevel::Info, kTarget, "dossier de {} déplacé: {} → {}", before.name, from, to);
      return true;
    }
    logf(LogLevel::Warn, kTarget, "déplacement {} → {} impossible ({}), resync", from, to, os_error_text(ec.value()));
  }
  if (auto reset = reset_context_store(state, before); !reset) return std::unexpected(reset.error());
  return false;
}

}  // namespace

std::string default_context_folder(store::Store& app_store, std::string_view base, std::string_view name,
                                   const std::optional<std::string>& slug) {
  auto owner = store::get_config(app_store, "context_owner");
  const std::string owner_key = owner && *owner ? **owner : "";
  const std::string digest = sha256_hex(owner_key + "|" + slug.value_or("personal"));
  const std::string raw = first_code_points(name, 35) + " - " + digest.substr(0, 10);
  return (fs::path(to_utf8_lossy(base)) / ("Vórlix Fichiers - " + sanitized(raw))).string();
}

CommandResult list_sync_contexts(CommandContext& c) {
  AppState& state = *c.state;
  std::lock_guard lock(state.sync_lock);
  std::vector<SyncContext> list = load_sync_contexts(*state.app_store);
  const bool was_empty = list.empty();
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  if (was_empty) {
    auto legacy = store::get_config(*state.app_store, "root_path");
    const std::string root = legacy && *legacy ? **legacy
                                               : default_context_folder(*state.app_store, *home, "Personnel", std::nullopt);
    list.push_back({std::nullopt, "Personnel", true, root});
  }
  if (auto client = require_api_session(state)) {
    auto memberships = client->list_memberships();
    if (!memberships) {
      logf(LogLevel::Warn, kTarget, "liste des organisations indisponible: {}", memberships.error().text());
    } else {
      for (const auto& [slug, name] : *memberships) {
        auto known = std::find_if(list.begin(), list.end(), [&](const SyncContext& s) { return s.slug == slug; });
        if (known != list.end()) known->name = name;
        else list.push_back({slug, name, was_empty, default_context_folder(*state.app_store, *home, name, slug)});
      }
    }
  }
  if (auto stored = store_sync_contexts(*state.app_store, list); !stored) return std::unexpected(stored.error());
  return serialize_sync_contexts(list);
}

CommandResult save_sync_contexts(CommandContext& c) {
  AppState& state = *c.state;
  CommandFrame frame(state.sync_lock, state.wake);
  std::vector<SyncContext> list = load_sync_contexts(*state.app_store);
  for (const auto& update : c.args.contexts) {
    auto space = std::find_if(list.begin(), list.end(), [&](const SyncContext& s) { return s.slug == update.slug; });
    if (space != list.end()) space->enabled = update.enabled;
  }
  if (auto refusal = first_refusal(state, list)) return std::unexpected(*refusal);
  if (auto created = create_enabled_folders(list); !created) return std::unexpected(created.error());
  if (auto stored = store_sync_contexts(*state.app_store, list); !stored) return std::unexpected(stored.error());
  frame.changed();
  return std::string(kJsonNull);
}

CommandResult choose_context_folder(CommandContext& c) {
  auto picked = c.desktop.pick_folder();  // before the lock: the loop runs while the dialog is open
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::string(kJsonNull);
  AppState& state = *c.state;
  CommandFrame frame(state.sync_lock, state.wake);
  std::vector<SyncContext> list = load_sync_contexts(*state.app_store);
  auto found = std::find_if(list.begin(), list.end(), [&](const SyncContext& s) { return s.slug == c.args.slug; });
  if (found == list.end()) return std::unexpected(std::string(kUnknownSpaceText));
  const std::size_t index = static_cast<std::size_t>(found - list.begin());
  const SyncContext before = list[index];
  const std::string to = default_context_folder(*state.app_store, **picked, before.name, before.slug);

  auto checked = list;
  checked[index].enabled = true;
  const bool old_ok = !first_refusal(state, checked);
  list[index].root_path = to;
  checked[index].root_path = to;
  if (auto refusal = first_refusal(state, checked)) return std::unexpected(*refusal);

  auto moved = move_or_reset(state, before, to, old_ok);
  if (!moved) return std::unexpected(moved.error());
  if (auto stored = store_sync_contexts(*state.app_store, list); !stored) {
    // Unstored, the move would leave the space naming a folder that is gone.
    std::error_code ec;
    if (*moved) fs::rename(to, before.root_path, ec);
    if (ec) logf(LogLevel::Warn, kTarget, "dossier de {} resté en {} au lieu de {}: {}", before.name, to,
                 before.root_path, os_error_text(ec.value()));
    return std::unexpected(stored.error());
  }
  frame.changed();
  return json::write_string(to);
}

}  // namespace vorlix::app
