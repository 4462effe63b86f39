/*
 * Carries out the tray's two blocking actions through the state looked up from app. One opens the
 * first enabled space's folder through the given opener. The other takes the sync lock for good,
 * checkpoints the stores and exits.
 */
#include "app/tray/tray_actions.h"

#include <algorithm>

#include "app/accounts/account_context.h"
#include "app/accounts/spaces.h"
#include "app/app_state.h"
#include "vorlix/log.h"

namespace vorlix::app {
namespace {

constexpr std::string_view kTarget = "vorlix_drive_lib::tray";

}  // namespace

void open_first_space_folder(AppHandle& app, const ContextFolderOpener& open_context_folder) {
  AppState& state = app_state(app);
  const auto spaces = load_sync_contexts(*state.app_store);
  // The member pointer makes find_if test each space's enabled field, in the order
  // load_sync_contexts returns.
  const auto first = std::ranges::find_if(spaces, &SyncContext::enabled);
  if (first == spaces.end()) return;
  if (auto opened = open_context_folder(first->slug); !opened) {
    logf(LogLevel::Warn, kTarget, "ouverture du dossier: {}", opened.error());
  }
}

void quit_after_sync(AppHandle& app) {
  AppState& state = app_state(app);
  auto held = state.sync_lock.cancel_and_lock();
  if (auto failure = checkpoint_stores(state)) {
    logf(LogLevel::Warn, kTarget, "checkpoint avant fermeture: {}", *failure);
  }
  app.exit(0);
  // Held until the process ends: see the header.
  (void)held.lock.release();
}

}  // namespace vorlix::app
