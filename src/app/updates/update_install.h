// The installation of the offered update: checks again for the same version,
// downloads the signed package (capped), stops synchronisation, checkpoints
// the databases and replaces the executable. The program keeps running the old
// version until the user quits and starts it again. Blocking; any thread but
// the sync thread (it waits for AppState.sync_lock).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/updater/updater.h"

namespace vorlix::app {

inline constexpr std::string_view kNoUpdateText = "aucune mise à jour disponible";
inline constexpr std::string_view kVersionChangedText = "la version disponible a changé ; vérifiez à nouveau";
inline constexpr std::string_view kTooLargeAbandonedText = "mise à jour trop volumineuse ; téléchargement interrompu";
inline constexpr std::string_view kTooLargeText = "mise à jour trop volumineuse";
inline constexpr std::string_view kInstallingDetail = "Fin de l’opération de synchronisation en cours…";
inline constexpr std::string_view kRestartReadyDetail = "Mise à jour installée. Quittez puis relancez Vórlix Fichiers.";
inline constexpr std::string_view kInstallFailedDetail =
    "La mise à jour n’a pas pu être installée. Vos fichiers restent conservés.";

// Phases "downloading", "installing", "restart_ready", or "error" at any step
// after the guard was taken. `version` is the one the page showed; it must
// still be the one offered. A package, announced length or received count
// over `cap` bytes fails (exactly `cap` passes); the download is abandoned at
// the first chunk that crosses it, so memory stays within the cap plus one
// chunk. The checkpoint and the replacement run in a CommandFrame
// (command_frame.h): the running pass is stopped and sync_lock waited for
// without limit, then held through the installation.
[[nodiscard]] std::expected<void, std::string> install_update(AppHandle& app, std::string_view version,
                                                              std::uint64_t cap = kUpdateSizeCap);

}  // namespace vorlix::app
