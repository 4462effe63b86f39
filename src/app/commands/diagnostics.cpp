/*
 * Builds the diagnostic report from the app store and from each stored space's store, then lets
 * the user save it. nlohmann::json keeps object keys sorted, and the report is dumped with a
 * two-space indent. The export builds the report first, so a store failure is answered before any
 * dialog opens.
 */
#include "app/commands/diagnostics.h"

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/accounts/account_context.h"
#include "app/updates/app_version.h"
#include "app/accounts/spaces.h"
#include "vorlix/errors.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"

namespace vorlix::app {

std::expected<std::string, std::string> build_diagnostic_report(AppState& state, const Clock& clock) {
  using Json = nlohmann::json;  // std::map: keys in byte order at every level
  Json contexts = Json::array();
  // A space appears only as its position in the stored list, counting from 0, so no slug or path
  // enters the report.
  std::int64_t index = 0;
  for (const auto& space : load_sync_contexts(*state.app_store)) {
    auto space_store = open_account_context(state, space);
    if (!space_store) return std::unexpected(space_store.error());
    auto counts = store::count_store_rows(**space_store);
    if (!counts) return std::unexpected(counts.error().text());
    contexts.push_back({{"index", index++},
                        {"enabled", space.enabled},
                        {"tracked", counts->entries},
                        {"pending_remote", counts->pending_remote},
                        {"upload_sessions", counts->upload_sessions}});
  }
  auto last_sync = store::get_config(*state.app_store, "last_successful_sync");
  if (!last_sync) return std::unexpected(last_sync.error().text());
  // A failed read of last_successful_sync fails the whole report, but any failed read of paused
  // simply counts as not paused. An unset last sync becomes JSON null, and paused is true only for
  // the stored text "1".
  auto paused = store::get_config(*state.app_store, "paused");
  Json report = {{"format_version", 1},
                 {"application_version", kAppVersion},
                 {"os", "linux"},
                 {"architecture", "x86_64"},
                 {"generated_at", format_rfc3339_utc(clock.now())},
                 {"last_successful_sync", *last_sync ? Json(**last_sync) : Json(nullptr)},
                 {"paused", paused && *paused == "1"},
                 {"contexts", std::move(contexts)}};
  // nlohmann's dump throws on a string that is not valid UTF-8. The exception's message becomes
  // the failure text.
  try {
    return report.dump(2);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

CommandResult export_diagnostics(CommandContext& c) {
  auto report = build_diagnostic_report(*c.state, system_clock());
  if (!report) return std::unexpected(report.error());
  auto path = c.desktop.pick_save_path(kDiagnosticFileName, "JSON", {"json"});
  if (!path) return std::unexpected(path.error());
  // A cancelled save dialog is not a failure: it answers null, just as a completed write does.
  if (!*path) return std::string(kJsonNull);
  std::ofstream out(**path, std::ios::binary | std::ios::trunc);
  if (out) out.write(report->data(), static_cast<std::streamsize>(report->size()));
  // The stream is checked after the write and again after close, because the flush at close can
  // fail too. errno then supplies the system's text.
  if (!out) return std::unexpected(os_error_text(errno));
  out.close();
  if (!out) return std::unexpected(os_error_text(errno));
  return std::string(kJsonNull);
}

}  // namespace vorlix::app
