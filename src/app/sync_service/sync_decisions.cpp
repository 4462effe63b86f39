/*
 * Holds the sync loop's pure decisions: the next delay, whether to scan fully, which status to
 * publish and which notices to raise. decide_outcome reads one iteration's result and updates
 * NotificationMemory so each notice fires once per episode; gate_publication covers cycles where
 * the gate stays closed.
 */
#include "app/sync_service/sync_decisions.h"

#include <algorithm>

#include <fmt/format.h>

namespace vorlix::app {

namespace {

constexpr std::string_view kSessionTitle = "Vórlix Fichiers — session expirée";
constexpr std::string_view kSessionBody = "Reconnectez-vous pour reprendre la synchronisation de vos fichiers.";
constexpr std::string_view kSuspensionTitle = "Vórlix Fichiers — synchronisation suspendue";
constexpr std::string_view kStorageTitle = "Vórlix Fichiers — stockage plein";
constexpr std::string_view kStorageBody = "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.";

std::string suspension_body(std::string_view space_name) {
  return fmt::format(
      "Espace « {} » : suspension de sécurité (dossier local vide alors que des éléments sont attendus). "
      "Ouvrez Vórlix Fichiers pour resynchroniser.",
      space_name);
}

// std::all_of is true on an empty list, so messages_detail of no messages yields the network
// detail; decide_normal_end only calls it with messages.
bool all_end_with(const std::vector<std::string>& messages, std::string_view tail) {
  return std::all_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.ends_with(tail); });
}

// The publication and delay of a normal end (case 3 a–d).
void decide_normal_end(const IterationResult& result, Delay delay, const LoopTiming& timing, Outcome& out) {
  if (!result.messages.empty()) {
    // More messages than `refused`, or a guard, doubles the delay: three messages with refused at
    // three keep the normal delay, three with refused at two double it.
    bool backoff = result.messages.size() > result.refused || result.guard.has_value();
    out.publication = Publication{"error", messages_detail(result.messages), result.guard, result.needs_2fa};
    out.next_delay = backoff ? doubled_delay(delay, timing) : timing.normal;
  } else if (result.guard) {
    out.publication = Publication{"error", std::nullopt, result.guard, false};
    out.next_delay = doubled_delay(delay, timing);
  } else if (result.item_errors > 0) {
    out.publication = Publication{"error", fmt::format("{} élément(s) en erreur", result.item_errors), std::nullopt,
                                  false};
    out.next_delay = timing.normal;
  } else {
    // Only a run with no message, guard or item error counts as a success.
    out.record_success = true;
    out.publication = Publication{"idle", std::nullopt, std::nullopt, false};
    out.next_delay = timing.normal;
  }
}

}  // namespace

Delay doubled_delay(Delay delay, const LoopTiming& timing) {
  // Beyond the cap, doubling could only overflow: the cap answers first.
  if (delay >= timing.longest / 2) return timing.longest;
  return std::min(delay * 2, timing.longest);
}

bool decide_full_scan(bool woken, std::optional<std::chrono::steady_clock::time_point> last_full_scan,
                      std::chrono::steady_clock::time_point now, const LoopTiming& timing) {
  if (woken || !last_full_scan) return true;
  // A reading earlier than the last full scan gives no full scan.
  return now >= *last_full_scan && now - *last_full_scan >= timing.full_scan_interval;
}

std::string messages_detail(const std::vector<std::string>& messages) {
  if (all_end_with(messages, kNetworkDetail)) return std::string(kNetworkDetail);
  if (all_end_with(messages, kBrowserVerificationDetail)) return std::string(kBrowserVerificationDetail);
  std::string detail;
  const std::string* previous = nullptr;
  for (const auto& message : messages) {
    // Only adjacent repeats collapse: a, a, b, a gives a, b, a joined by the separator.
    if (previous != nullptr && *previous == message) continue;
    if (previous != nullptr) detail += kMessageSeparator;
    detail += message;
    previous = &message;
  }
  return detail;
}

Outcome decide_outcome(const IterationResult& result, bool cancelled, Delay delay, const LoopTiming& timing,
                       NotificationMemory& memory) {
  Outcome out;
  // A cancelled run publishes nothing and leaves the memory untouched.
  if (cancelled) {
    out.next_delay = timing.normal;
    return out;
  }
  if (result.session_expired) {
    out.drop_session = true;
    out.publication = Publication{"signed_out", std::string(kSessionExpiredDetail), std::nullopt, false};
    // The expiry notice comes once; the first run that does not expire re-arms it.
    if (!memory.session_expiry_notified) {
      out.notices.push_back({std::string(kSessionTitle), std::string(kSessionBody)});
      memory.session_expiry_notified = true;
    }
    out.next_delay = timing.longest;
    return out;
  }
  memory.session_expiry_notified = false;
  decide_normal_end(result, delay, timing, out);
  if (result.guard) {
    // The outer optional marks whether a suspension was noticed, so a guard without a slug still
    // differs from none; a notice fires when a suspension starts or its slug changes.
    if (memory.last_suspended != std::optional<std::optional<std::string>>(result.guard->slug)) {
      out.notices.push_back({std::string(kSuspensionTitle), suspension_body(result.guard->name)});
      memory.last_suspended = result.guard->slug;
    }
  } else {
    memory.last_suspended.reset();
  }
  // Fires on the rising edge only: full, full, not full, full gives two notices.
  if (result.storage_full && !memory.storage_full_seen)
    out.notices.push_back({std::string(kStorageTitle), std::string(kStorageBody)});
  memory.storage_full_seen = result.storage_full;
  return out;
}

std::optional<Publication> gate_publication(bool paused, bool signed_in, const std::optional<std::string>& published) {
  if (paused) return Publication{"paused", std::nullopt, std::nullopt, false};
  if (!signed_in) {
    // Already published as signed out: nothing to republish.
    if (published == "signed_out") return std::nullopt;
    return Publication{"signed_out", std::nullopt, std::nullopt, false};
  }
  // Nothing syncs behind a closed gate: an error or a pause published before
  // (a space since disabled, a pause since lifted) is no longer true.
  if (published == "idle") return std::nullopt;
  return Publication{"idle", std::nullopt, std::nullopt, false};
}

}  // namespace vorlix::app
