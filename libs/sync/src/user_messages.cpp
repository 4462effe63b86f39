#include "vorlix/sync/user_messages.h"

#include <algorithm>
#include <array>
#include <span>

#include "vorlix/unicode.h"

namespace vorlix::sync {
namespace {

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 11> kNetworkWords = {
    "erreur réseau", "error sending request", "connection refused", "connection reset",
    "connection closed", "timed out", "timeout", "dns error", "failed to lookup", "network", "unreachable"};

constexpr std::array<std::string_view, 3> kStorageFullWords = {"quota", "insufficient storage", "stockage plein"};

}  // namespace

bool is_storage_full(std::string_view error) { return contains_any(to_lower_full(error), kStorageFullWords); }

std::string user_message_for_error(std::string_view error) {
  auto has = [&](std::string_view w) { return error.find(w) != std::string_view::npos; };
  if (has("RECOVERY_REQUIRED:")) {
    return "Récupération locale requise — la synchronisation est suspendue. Ne supprimez pas la base ni le dossier "
           ".vorlix ; contactez l’assistance en conservant les copies locales.";
  }
  if (has("SYNC_CANCELLED")) return "Synchronisation interrompue ; les fichiers locaux sont conservés.";
  if (has("suspendue par sécurité")) return std::string(error);
  if (has("session expirée")) return "Session expirée — reconnectez-vous.";
  if (has("Vérification 2FA requise")) {
    return "Vérification requise — poursuivez la connexion dans votre navigateur.";
  }
  if (contains_any(to_lower_full(error), kNetworkWords)) {
    return "Impossible de joindre le serveur. Nouvelle tentative automatique.";
  }
  if (is_storage_full(error)) return "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.";
  return "Erreur de synchronisation — détails dans les journaux de l'application.";
}

}  // namespace vorlix::sync
