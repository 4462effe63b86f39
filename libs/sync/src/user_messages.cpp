/*
 * Turns sync failures into French messages for the user. Structured errors map through their kind.
 * Raw error strings are matched against fixed markers in a set order. Network and storage
 * detection compare lowercased text against word lists. Suspended errors, and raw text marking a
 * security suspension, are shown unchanged.
 */
#include "vorlix/sync/user_messages.h"

#include <algorithm>
#include <array>
#include <span>

#include "vorlix/unicode.h"

namespace vorlix::sync {
namespace {

// A plain case-sensitive substring test.
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return contains(text, w); });
}

// The entries are lowercase because callers lowercase the error text first. Broad words such as
// "network" or "timeout" match anywhere in the message.
constexpr std::array<std::string_view, 11> kNetworkWords = {
    "erreur réseau", "error sending request", "connection refused", "connection reset",
    "connection closed", "timed out", "timeout", "dns error", "failed to lookup", "network", "unreachable"};

constexpr std::array<std::string_view, 3> kStorageFullWords = {"quota", "insufficient storage", "stockage plein"};

constexpr std::string_view kVerificationWords = "Vérification 2FA requise";

bool is_network_failure(std::string_view error) { return contains_any(to_lower_full(error), kNetworkWords); }

std::string message_for(SyncError::Kind kind) {
  using Kind = SyncError::Kind;
  // Suspended, ResetRequired and Other fall through to the generic message after the switch.
  switch (kind) {
    case Kind::RecoveryRequired:
      return "Récupération locale requise — la synchronisation est suspendue. Ne supprimez pas la base ni le dossier "
             ".vorlix ; contactez l’assistance en conservant les copies locales.";
    case Kind::Cancelled: return "Synchronisation interrompue ; les fichiers locaux sont conservés.";
    case Kind::SessionExpired: return "Session expirée — reconnectez-vous.";
    case Kind::VerificationRequired: return "Vérification requise — poursuivez la connexion dans votre navigateur.";
    case Kind::Network: return "Impossible de joindre le serveur. Nouvelle tentative automatique.";
    case Kind::StorageFull: return "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.";
    case Kind::Suspended:
    case Kind::ResetRequired:
    case Kind::Other: break;
  }
  return "Erreur de synchronisation — détails dans les journaux de l'application.";
}

}  // namespace

bool is_storage_full(std::string_view error) { return contains_any(to_lower_full(error), kStorageFullWords); }

// The order decides ties. For example, "network quota exceeded" is classed as Network, not
// StorageFull.
SyncError::Kind kind_said_by(std::string_view own_message) {
  // This test is case-sensitive on the original text, unlike the two lowercased tests after it.
  if (contains(own_message, kVerificationWords)) return SyncError::Kind::VerificationRequired;
  if (is_network_failure(own_message)) return SyncError::Kind::Network;
  if (is_storage_full(own_message)) return SyncError::Kind::StorageFull;
  return SyncError::Kind::Other;
}

std::string user_message_for(const SyncError& error) {
  // A Suspended error's own text is shown as it is.
  if (error.kind() == SyncError::Kind::Suspended) return error.text();
  return message_for(error.kind());
}

std::string user_message_for_error(std::string_view error) {
  using Kind = SyncError::Kind;
  // The markers are case-sensitive and are tested in this order. Any text that matches none of
  // them is classified by kind_said_by.
  if (contains(error, "RECOVERY_REQUIRED:")) return message_for(Kind::RecoveryRequired);
  if (contains(error, "SYNC_CANCELLED")) return message_for(Kind::Cancelled);
  if (contains(error, "suspendue par sécurité")) return std::string(error);
  if (contains(error, "session expirée")) return message_for(Kind::SessionExpired);
  return message_for(kind_said_by(error));
}

}  // namespace vorlix::sync
