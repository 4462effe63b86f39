// The diagnostic export: a small JSON document of versions, time, pause,
// last synchronisation and per-space row counts (no names, paths, addresses,
// e-mail addresses or account keys), saved where the user chooses.
#pragma once

#include <expected>
#include <string>

#include "app/app_state.h"
#include "app/commands/command_dispatcher.h"
#include "vorlix/time.h"

namespace vorlix::app {

inline constexpr std::string_view kDiagnosticFileName = "vorlix-fichiers-diagnostic.json";

// The document: keys sorted at every level, two-space indent, no final line
// break. Opens each space's store; fails with its text or a StoreError text.
[[nodiscard]] std::expected<std::string, std::string> build_diagnostic_report(AppState& state, const Clock& clock);

// The report, then the save dialog; null also when the user cancels.
[[nodiscard]] CommandResult export_diagnostics(CommandContext& c);

}  // namespace vorlix::app
