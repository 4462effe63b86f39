#include "app/commands/space_commands.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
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
#include "vorlix/store/mirror.h"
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

// A space folder renamed to its new place: the two folders whose entries changed.
struct MovedFolder {
  store::ParentDir from;
  store::ParentDir to;
};

// The folder at `path`, made with its missing parents (mode 0777 before the
// umask), each flushed into its own parent. Links on the way are followed:
// the person chose the place.
FileResult<UniqueFd> open_or_make_folder(const fs::path& path, FileCalls& calls) {
  std::vector<std::string> missing;
  for (fs::path existing = path;; existing = existing.parent_path()) {
    UniqueFd dir(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
      std::ranges::reverse(missing);
      return store::Mirror::open_dirs(dir.get(), missing, true, calls);
    }
    if (errno != ENOENT || existing == existing.parent_path()) return std::unexpected(FileError::os(errno));
    missing.push_back(existing.filename());
  }
}

// The open folder holding `path` (links followed) and its last name.
FileResult<store::ParentDir> open_parent_of(fs::path path) {
  if (!path.has_filename()) path = path.parent_path();
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(FileError::os(errno));
  return store::ParentDir{std::move(dir), path.filename()};
}

// Renames the space's folder back to its old place, then flushes that place
// before the one it leaves. A failure is logged: the folder may stay at `to`.
void move_back(const SyncContext& space, const std::string& to, const MovedFolder& moved, FileCalls& calls) {
  auto back = rename_without_replacing(moved.to.dir.get(), moved.to.name, moved.from.dir.get(), moved.from.name, calls);
  if (back && calls.fsync(moved.from.dir.get()) != 0) back = std::unexpected(FileError::os(errno));
  if (back && calls.fsync(moved.to.dir.get()) != 0) back = std::unexpected(FileError::os(errno));
  if (!back) {
    logf(LogLevel::Warn, kTarget, "dossier de {} resté en {} au lieu de {}: {}", space.name, to, space.root_path,
         back.error().text());
  }
}

// Renames the space's folder to `to` (in its open parent) only while that
// name is free, and flushes the new name in: once this returns, a power cut
// leaves the folder at its new place (maybe at its old one too, until that
// folder is flushed). A failed flush moves it back. A rename never crosses
// file systems (EXDEV): nothing is copied, so no half copy can ever stand for
// the folder.
FileResult<MovedFolder> move_folder(const SyncContext& space, const std::string& to, store::ParentDir to_parent,
                                    FileCalls& calls) {
  auto from = open_parent_of(space.root_path);
  if (!from) return std::unexpected(from.error());
  MovedFolder moved{std::move(*from), std::move(to_parent)};
  if (auto renamed = rename_without_replacing(moved.from.dir.get(), moved.from.name, moved.to.dir.get(),
                                              moved.to.name, calls);
      !renamed) {
    return std::unexpected(renamed.error());
  }
  if (calls.fsync(moved.to.dir.get()) != 0) {
    const FileError failed = FileError::os(errno);
    move_back(space, to, moved, calls);
    return std::unexpected(failed);
  }
  return moved;
}

// What becomes of the space's folder when it changes place: the move, when it moved.
std::expected<std::optional<MovedFolder>, std::string> move_or_reset(AppState& state, const SyncContext& before,
                                                                     const std::string& to, bool old_ok,
                                                                     FileCalls& calls) {
  const std::string& from = before.root_path;
  if (old_ok && fs::path(from) == fs::path(to)) return std::nullopt;
  std::error_code ec;
  if (old_ok && fs::is_directory(from, ec) && !fs::exists(fs::symlink_status(to, ec))) {
    auto to_parent = open_or_make_folder(fs::path(to).parent_path(), calls);
    if (!to_parent) return std::unexpected(to_parent.error().text());
    auto moved = move_folder(before, to, {std::move(*to_parent), fs::path(to).filename()}, calls);
    if (moved) {
      logf(LogLevel::Info, kTarget, "dossier de {} déplacé: {} → {}", before.name, from, to);
      return std::optional(std::move(*moved));
    }
    logf(LogLevel::Warn, kTarget, "déplacement {} → {} impossible ({}), resync", from, to, moved.error().text());
  }
  // The space starts over at the new place. What records where the unticked
  // folders' copies lie outlives the reset while any folder is unticked: the
  // new place may be the old folder reached through another path, or hold
  // another copy of it.
  if (auto reset = reset_context_store(state, before, store::HeldCopies::Forget); !reset) {
    return std::unexpected(reset.error());
  }
  return std::nullopt;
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

CommandResult set_context_folder(AppState& state, const std::optional<std::string>& slug,
                                 const std::string& chosen, FileCalls& calls) {
  std::vector<SyncContext> list = load_sync_contexts(*state.app_store);
  auto found = std::find_if(list.begin(), list.end(), [&](const SyncContext& s) { return s.slug == slug; });
  if (found == list.end()) return std::unexpected(std::string(kUnknownSpaceText));
  const std::size_t index = static_cast<std::size_t>(found - list.begin());
  const SyncContext before = list[index];
  const std::string to = default_context_folder(*state.app_store, chosen, before.name, before.slug);

  auto checked = list;
  checked[index].enabled = true;
  const bool old_ok = !first_refusal(state, checked);
  list[index].root_path = to;
  checked[index].root_path = to;
  if (auto refusal = first_refusal(state, checked)) return std::unexpected(*refusal);

  auto moved = move_or_reset(state, before, to, old_ok, calls);
  if (!moved) return std::unexpected(moved.error());
  if (auto stored = store_sync_contexts(*state.app_store, list); !stored) {
    // Unstored, the move would leave the space naming a folder that is gone.
    if (*moved) move_back(before, to, **moved, calls);
    return std::unexpected(stored.error());
  }
  // The old name goes for good only once the list names the new place: a
  // power cut before leaves the folder where the list said.
  if (*moved && calls.fsync((*moved)->from.dir.get()) != 0) {
    logf(LogLevel::Warn, kTarget, "dossier de {}: ancien emplacement {} non synchronisé sur le disque: {}",
         before.name, before.root_path, os_error_text(errno));
  }
  return json::write_string(to);
}

CommandResult choose_context_folder(CommandContext& c) {
  auto picked = c.desktop.pick_folder();  // before the lock: the loop runs while the dialog is open
  if (!picked) return std::unexpected(picked.error());
  if (!*picked) return std::string(kJsonNull);
  CommandFrame frame(c.state->sync_lock, c.state->wake);
  auto placed = set_context_folder(*c.state, c.args.slug, **picked);
  if (placed) frame.changed();
  return placed;
}

}  // namespace vorlix::app
