// The spaces (personal space and organisation spaces), their list stored as
// JSON under "sync_contexts" in the application store, and the rules that
// decide whether a space's folder may be used. Refusal texts are French and
// shown unchanged. No state of its own; callable from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/store/store.h"

namespace vorlix::app {

struct AppState;

// One space as configured.
struct SyncContext {
  std::optional<std::string> slug;  // absent for the personal space
  std::string name;
  bool enabled = false;
  std::string root_path;  // as chosen, never normalised
  bool operator==(const SyncContext&) const = default;
};

inline constexpr std::string_view kHomeNotFoundText = "répertoire personnel introuvable";
inline constexpr std::string_view kAbsoluteFolderText = "Un dossier absolu sans « .. » est requis.";
inline constexpr std::string_view kNotADirectoryText = "La racine ou son parent doit être un dossier.";
inline constexpr std::string_view kVolumeMissingText =
    "Volume indisponible : le disque de ce dossier est absent ou débranché.";
// What follows kVolumeMissingText while folders of the space are unticked:
// a reset alone then keeps the space reading as an unavailable volume.
inline constexpr std::string_view kLostFolderWayOutText =
    "Si ce dossier est perdu, cochez de nouveau ses dossiers décochés puis resynchronisez l’espace.";
inline constexpr std::string_view kSymlinkRootText = "Un lien symbolique ne peut pas être une racine de synchronisation.";
inline constexpr std::string_view kReservedFolderText =
    "Choisissez un dossier distinct du dossier personnel et des données de l’application.";
inline constexpr std::string_view kNestedFoldersText =
    "Les dossiers des espaces synchronisés ne peuvent être identiques ou imbriqués.";

// The stored list in stored order; a store error, a missing key or a text that
// is not a valid list (syntax, a missing or repeated key, a wrong type) all
// give the empty list.
std::vector<SyncContext> load_sync_contexts(store::Store& app_store);
// Writes the list under "sync_contexts"; a failure is the StoreError text and
// leaves the previous value.
[[nodiscard]] std::expected<void, std::string> store_sync_contexts(store::Store& app_store,
                                                                   const std::vector<SyncContext>& contexts);
// Compact JSON object, keys "slug", "name", "enabled", "root_path" in that order.
std::string serialize_sync_context(const SyncContext& context);
// Compact JSON array of serialize_sync_context; "[]" when empty.
std::string serialize_sync_contexts(const std::vector<SyncContext>& contexts);

// HOME when set and valid UTF-8 (empty counts as set), else USERPROFILE alike.
[[nodiscard]] std::expected<std::string, std::string> home_dir();
// The folder with its existing part canonicalised and its missing names kept
// as written, or a refusal text.
[[nodiscard]] std::expected<std::string, std::string> resolve_sync_root(std::string_view folder);
// Absent (a dangling link too), or a folder without a single entry: no space's
// copy lies there.
bool is_missing_or_bare(const std::string& root);
// Whether folders of the space are unticked: its stored exclusion list holds
// any, or cannot be read. Their copies may come back with a folder missing or
// bare now (a disk unplugged, the folder renamed away), so their rows outlive
// every reset of the space.
bool has_unticked_folders(store::Store& space_store);
// One optional refusal per record, same order; always none for disabled ones.
std::vector<std::optional<std::string>> validate_sync_contexts(const AppState& state,
                                                               const std::vector<SyncContext>& contexts);

struct SyncRoots {
  std::vector<SyncContext> accepted;
  std::vector<std::pair<SyncContext, std::string>> rejected;  // with the refusal text
};
// load_sync_contexts then validate_sync_contexts; enabled records only, in
// stored order, carried as stored.
SyncRoots load_sync_roots(const AppState& state);

}  // namespace vorlix::app
