/*
 * Implements the safety, folder-opening and onboarding commands. `in_frame` runs work inside a
 * CommandFrame over the sync lock and wake, and marks the frame changed only when the work
 * succeeded and was not declined. `in_space_frame` also resolves the space named by the slug
 * inside that frame, before the work sees it. `list_root_folders` and the opening commands take no
 * frame. Each opening command looks up the space, checks the folder where needed, hands the path
 * to the desktop and answers JSON null.
 */
#include "app/commands/safety_commands.h"

#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "app/accounts/account_context.h"
#include "app/commands/command_support.h"
#include "app/commands/root_folders.h"
#include "app/coordination/command_frame.h"
#include "vorlix/json.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"
#include "vorlix/sync/filters.h"

namespace vorlix::app {

namespace {

constexpr std::string_view kTarget = "vorlix_drive_lib::commands";

struct Frame {
  CommandResult answer;
  bool changed = true;  // false: a declined confirmation, which writes nothing
};

// The work inside a CommandFrame; it changed something when it succeeded
// without declining.
CommandResult in_frame(AppState& state, const std::function<Frame()>& work) {
  CommandFrame frame(state.sync_lock, state.wake);
  Frame done = work();
  // An error answer skips changed() even while `changed` keeps its default true, so only a success
  // counts as a change.
  if (done.answer && done.changed) frame.changed();
  return std::move(done.answer);
}

// The frame around the space the argument names.
CommandResult in_space_frame(CommandContext& c, const std::function<Frame(const SyncContext&)>& work) {
  return in_frame(*c.state, [&]() -> Frame {
    auto space = find_space(*c.state, c.args.slug);
    // An unknown space ends the work before `work` runs, as an error answer that marks no change.
    if (!space) return {std::unexpected(space.error())};
    return work(*space);
  });
}

// The texts of a JSON array of strings, or the reader's error.
std::expected<std::vector<std::string>, std::string> read_text_array(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  // A value that is not an array fails with the reader's type error. Any element that is not a
  // string fails the whole read, so no partial list is ever returned.
  if (value->kind() != json::Value::Kind::Array) return std::unexpected(json::invalid_type(*value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& element : value->as_array()) {
    auto item = json::read_string(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false instead of throwing.
  return std::filesystem::is_directory(path, ec);
}

CommandResult open_answer(CommandContext& c, const std::string& path) {
  if (auto opened = c.desktop.open(path); !opened) return std::unexpected(opened.error());
  return std::string(kJsonNull);
}

}  // namespace

CommandResult resync_context(CommandContext& c) {
  return in_space_frame(c, [&](const SyncContext& space) -> Frame {
    // HeldCopies::Keep keeps the record of where the unticked folders' copies lie; the reset done
    // when a space's folder moves uses Forget instead.
    if (auto reset = reset_context_store(*c.state, space, store::HeldCopies::Keep); !reset) return {std::unexpected(reset.error())};
    logf(LogLevel::Info, kTarget, "resynchronisation complète demandée pour {}", space.name);
    return {std::string(kJsonNull)};
  });
}

CommandResult confirm_deletions(CommandContext& c) {
  return in_space_frame(c, [&](const SyncContext& space) -> Frame {
    auto space_store = open_account_context(*c.state, space);
    if (!space_store) return {std::unexpected(space_store.error())};
    // A failed read and an absent plan are separate errors: the outer result fails when the read
    // fails, and the inner optional is empty when no plan is stored.
    auto plan = store::get_config(**space_store, "pending_deletion_plan");
    if (!plan) return {std::unexpected(plan.error().text())};
    if (!*plan) return {std::unexpected(std::string("aucune suppression en attente"))};
    // The plan must be a JSON array of strings; only its length is shown in the dialog.
    auto items = read_text_array(**plan);
    if (!items) return {std::unexpected(items.error())};
    auto confirmed = c.desktop.ask(
        "Confirmer les suppressions",
        fmt::format("Placer {} éléments de l’espace « {} » dans la corbeille du serveur ? Cette action sera aussi "
                    "synchronisée sur vos autres appareils.",
                    items->size(), space.name),
        "Supprimer ces éléments", "Annuler");
    if (!confirmed) return {std::unexpected(confirmed.error())};
    // Declining answers null with `changed` false, so nothing is written and the frame counts no
    // change.
    if (!*confirmed) return {std::string(kJsonNull), false};
    // The confirmed plan is the stored text copied exactly, not a re-serialisation of the parsed
    // items.
    if (auto written = store::set_config(**space_store, "confirmed_deletion_plan", **plan); !written) {
      return {std::unexpected(written.error().text())};
    }
    return {std::string(kJsonNull)};
  });
}

CommandResult set_selective_sync(CommandContext& c) {
  return in_space_frame(c, [&](const SyncContext& space) -> Frame {
    auto space_store = open_account_context(*c.state, space);
    if (!space_store) return {std::unexpected(space_store.error())};
    auto written = sync::save_selective_exclusions(**space_store, space.root_path, c.args.excluded);
    if (!written) return {std::unexpected(written.error())};
    return {std::string(kJsonNull)};
  });
}

CommandResult list_root_folders(CommandContext& c) {
  auto client = require_api_session(*c.state);
  if (!client) return std::unexpected(client.error());
  // This request runs before the space is looked up, so an unknown slug fails only after the
  // service has answered.
  auto reply = client->with_tenant(c.args.slug).request_json(api::Method::Get, "/api/v1/drive/folders/", std::nullopt);
  if (!reply) return std::unexpected(reply.error().text());
  auto space = find_space(*c.state, c.args.slug);
  if (!space) return std::unexpected(space.error());
  auto space_store = open_account_context(*c.state, *space);
  if (!space_store) return std::unexpected(space_store.error());

  // The list the pass reads, read as it does: a failed read is an error, for
  // an empty list shown for it would be saved back at the next tick,
  // including every excluded folder silently.
  auto excluded = sync::load_selective_exclusions(**space_store);
  if (!excluded) return std::unexpected(excluded.error());
  // The service's reply, the loaded exclusion list and the space store feed root_folders, whose
  // result becomes the page's compact JSON array.
  return root_folders_json(root_folders(*reply, *excluded, **space_store));
}

CommandResult open_context_folder(CommandContext& c) {
  auto space = find_space(*c.state, c.args.slug);
  if (!space) return std::unexpected(space.error());
  return open_answer(c, space->root_path);
}

CommandResult open_legacy_folder(CommandContext& c) {
  auto space = find_space(*c.state, c.args.slug);
  if (!space) return std::unexpected(space.error());
  // The legacy folder is the space's root_path itself; the command only refuses when that path is
  // not a directory.
  if (!is_directory(space->root_path)) return std::unexpected(std::string("Aucun ancien dossier local pour cet espace."));
  return open_answer(c, space->root_path);
}

CommandResult open_recovery_folder(CommandContext& c) {
  auto space = find_space(*c.state, c.args.slug);
  if (!space) return std::unexpected(space.error());
  const std::string& root = space->root_path;
  // A slash is added only when the root lacks one, so "/a/" and "/a" both give "/a/.vorlix/trash".
  const std::string trash = root + (root.ends_with('/') ? "" : "/") + ".vorlix/trash";
  if (!is_directory(trash)) return std::unexpected(std::string("Aucune copie dans la quarantaine de cet espace."));
  return open_answer(c, trash);
}

CommandResult complete_onboarding(CommandContext& c) {
  return in_frame(*c.state, [&]() -> Frame {
    const std::vector<SyncContext> spaces = load_sync_contexts(*c.state->app_store);
    // Every space is checked before any folder is created, and onboarding_done is written last. A
    // refusal or a failed creation therefore leaves onboarding unfinished and the frame unchanged.
    if (auto refusal = first_refusal(*c.state, spaces)) return {std::unexpected(*refusal)};
    if (auto created = create_enabled_folders(spaces); !created) return {std::unexpected(created.error())};
    if (auto written = store::set_config(*c.state->app_store, "onboarding_done", "1"); !written) {
      return {std::unexpected(written.error().text())};
    }
    return {std::string(kJsonNull)};
  });
}

}  // namespace vorlix::app
