#include "app/sync_service/sync_iteration.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/accounts/account_context.h"
#include "app/sync_service/device_name.h"
#include "app/sync_service/progress.h"
#include "app/sync_service/status_publishing.h"
#include "vorlix/errors.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/pass.h"
#include "vorlix/sync/user_messages.h"

namespace vorlix::app {

namespace {

// A store that tracks items, or one that cannot tell: its folder must not be
// rebuilt from nothing.
bool tracks_entries(store::Store& space_store) {
  auto counts = store::count_store_rows(space_store);
  return !counts || counts->entries > 0;
}

// A space whose folder is missing or bare, read as an unavailable volume. A
// reset gets a folder lost for good out of it, once no folder is unticked:
// their rows outlive every reset.
std::string volume_missing_message(const SyncContext& space, store::Store& space_store) {
  std::string message = fmt::format("{} : dossier inaccessible ({})", space.name, kVolumeMissingText);
  if (has_unticked_folders(space_store)) message += fmt::format(" {}", kLostFolderWayOutText);
  return message;
}

std::optional<std::string> create_folder(const std::string& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return os_error_text(ec.value());
  return std::nullopt;
}

void log_report(const SyncContext& space, const sync::PassReport& r) {
  if (r.downloaded + r.uploaded + r.folders + r.moved + r.deleted + r.conflicts == 0) return;
  logf(LogLevel::Info, kSyncLoopLogTarget, "sync {}: {}↓ {}↑ {} dossiers, {} déplacés, {} supprimés, {} conflits, {} erreurs",
       space.name, r.downloaded, r.uploaded, r.folders, r.moved, r.deleted, r.conflicts, r.failed());
}

enum class Next { Continue, Stop };

// Sorts a failed pass into the iteration's result. Everything is decided by the
// pass's kind, never by words in its text: that text can hold a file's path,
// and a folder named "session expirée" must not sign anyone out, nor a file
// under "Quotas 2025" announce full storage. The kinds carry what the service
// or the transport said.
Next sort_failure(const AppState& state, const SyncContext& space, const sync::SyncError& failure,
                  IterationResult& result) {
  const std::string& text = failure.text();
  if (state.cancel_flag->load()) return Next::Stop;
  if (failure.kind() == sync::SyncError::Kind::SessionExpired) {
    log(LogLevel::Warn, kSyncLoopLogTarget, "session invalide, reconnexion requise");
    result.session_expired = true;
    return Next::Stop;
  }
  if (failure.kind() == sync::SyncError::Kind::Suspended) {
    logf(LogLevel::Warn, kSyncLoopLogTarget, "garde anti-suppression ({}): {}", space.name, text);
    if (!result.guard) result.guard = SyncGuard{space.slug, space.name, text};
    return Next::Continue;
  }
  logf(LogLevel::Warn, kSyncLoopLogTarget, "cycle de sync échoué ({}): {}", space.name, text);
  result.needs_2fa = result.needs_2fa || failure.kind() == sync::SyncError::Kind::VerificationRequired;
  result.storage_full = result.storage_full || failure.kind() == sync::SyncError::Kind::StorageFull;
  result.messages.push_back(fmt::format("{} : {}", space.name, sync::user_message_for(failure)));
  return Next::Continue;
}

Next sync_space(AppHandle& app, AppState& state, const api::ApiClient& client, const SyncContext& space,
                bool full_scan, const EngineTiming& timing, const Clock& clock, IterationResult& result) {
  auto space_store = open_account_context(state, space);
  if (!space_store) {
    logf(LogLevel::Warn, kSyncLoopLogTarget, "base d'état inaccessible ({}): {}", space.name, space_store.error());
    result.messages.push_back(fmt::format("{} : {}", space.name, sync::user_message_for_error(space_store.error())));
    return Next::Continue;
  }
  if (is_missing_or_bare(space.root_path) && tracks_entries(**space_store)) {
    result.messages.push_back(volume_missing_message(space, **space_store));
    return Next::Continue;
  }
  if (auto failed = create_folder(space.root_path)) {
    result.messages.push_back(fmt::format("{} : dossier inaccessible ({})", space.name, *failed));
    return Next::Continue;
  }
  sync::SyncEngine engine{
      .client = client.with_tenant(space.slug),
      .root = space.root_path,
      .device_name = device_name(),
      .mirror = open_mirror(space.root_path),
      .upload_settle_delay = timing.upload_settle_delay,
      .retry_base_delay = timing.retry_base_delay,
      .store = *space_store,
      .read_only_ids = {},
      .progress = progress_callback(app, clock),
      .scan_hashes = {},
      .cancel_flag = state.cancel_flag,
      .full_scan = full_scan,
  };
  auto report = sync::run_sync_pass(engine);
  if (!report) return sort_failure(state, space, report.error(), result);
  log_report(space, *report);
  // What only waits for the next pass is no item in error: that pass plans it
  // again (local_retry_pending), and a failure there is counted then.
  result.item_errors += report->failed();
  return Next::Continue;
}

}  // namespace

std::expected<store::Mirror, std::string> open_mirror(const std::string& root_path) {
  auto mirror = store::Mirror::open(root_path);
  if (!mirror) return std::unexpected(fmt::format("miroir inaccessible: {}", mirror.error().text()));
  return std::move(*mirror);
}

IterationResult run_sync_iteration(AppHandle& app, AppState& state, const api::ApiClient& client,
                                   const SyncRoots& roots, bool full_scan, const EngineTiming& timing,
                                   const Clock& clock) {
  publish_sync_status(app, "syncing", std::nullopt, std::nullopt, std::nullopt, false);
  IterationResult result;
  for (const auto& [space, refusal] : roots.rejected)
    result.messages.push_back(fmt::format(
        "{} : dossier de synchronisation refusé : {} Modifiez son emplacement dans les réglages.", space.name, refusal));
  result.refused = roots.rejected.size();
  for (const auto& space : roots.accepted)
    if (sync_space(app, state, client, space, full_scan, timing, clock, result) == Next::Stop) break;
  return result;
}

void publish_decided(AppHandle& app, const Publication& p) {
  publish_sync_status(app, p.state, p.detail, std::nullopt, p.guard, p.needs_2fa);
}

void apply_outcome(AppHandle& app, AppState& state, const Outcome& outcome, const Clock& clock) {
  if (outcome.drop_session) {
    state.session.replace(std::nullopt);
    app.emit(kStatusChangedEvent, "null");
  }
  if (outcome.record_success)
    (void)store::set_config(*state.app_store, "last_successful_sync", format_rfc3339_utc(clock.now()));
  if (outcome.publication) publish_decided(app, *outcome.publication);
  for (const auto& notice : outcome.notices) (void)app.notify(notice.title, notice.body);
}

}  // namespace vorlix::app
