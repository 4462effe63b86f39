// The sync loop's decisions, pure so they can be checked case by case: the
// retry delay, the full-scan flag, what an iteration's end publishes and
// notifies, and what a closed gate publishes. No state, no clock of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"

namespace vorlix::app {

using Delay = std::chrono::nanoseconds;

// The loop's timing. Tests shrink it keeping the ratios.
struct LoopTiming {
  Delay normal = std::chrono::seconds(30);
  Delay longest = std::chrono::seconds(300);  // also the delay after an expired session
  Delay full_scan_interval = std::chrono::seconds(300);
};

inline constexpr std::string_view kSessionExpiredDetail = "Session expirée — reconnectez-vous.";
inline constexpr std::string_view kNetworkDetail = "Impossible de joindre le serveur. Nouvelle tentative automatique.";
inline constexpr std::string_view kBrowserVerificationDetail =
    "Vérification requise — poursuivez la connexion dans votre navigateur.";
inline constexpr std::string_view kMessageSeparator = " · ";

// min(2 × delay, longest), exact.
Delay doubled_delay(Delay delay, const LoopTiming& timing);

// True when the cycle was woken by a handle, when no full scan happened yet,
// or when at least the interval has passed since the last one (a clock that
// reads earlier than it counts as less).
bool decide_full_scan(bool woken, std::optional<std::chrono::steady_clock::time_point> last_full_scan,
                      std::chrono::steady_clock::time_point now, const LoopTiming& timing);

// What one iteration over the spaces collected.
struct IterationResult {
  std::vector<std::string> messages;  // the refused spaces' first, then the failures
  bool session_expired = false;
  std::optional<SyncGuard> guard;  // the first space suspended for safety
  bool needs_2fa = false;
  bool storage_full = false;
  std::uint64_t item_errors = 0;
  std::size_t refused = 0;  // number of refused spaces (one message each)
};

// What the loop remembers between iterations so notifications show on changes only.
struct NotificationMemory {
  bool session_expiry_notified = false;
  bool storage_full_seen = false;
  // nullopt: nothing notified; otherwise the slug (absent: personal space).
  std::optional<std::optional<std::string>> last_suspended;
  bool operator==(const NotificationMemory&) const = default;
};

struct Publication {
  std::string state;
  std::optional<std::string> detail;
  std::optional<SyncGuard> guard;
  bool needs_2fa = false;
  bool operator==(const Publication&) const = default;
};

struct DesktopNotice {
  std::string title;
  std::string body;
  bool operator==(const DesktopNotice&) const = default;
};

// What the end of an iteration does, in this order: drop the session (then
// emit "app://status-changed"), write "last_successful_sync", publish, notify.
struct Outcome {
  bool drop_session = false;
  bool record_success = false;
  std::optional<Publication> publication;
  std::vector<DesktopNotice> notices;
  Delay next_delay{};
  bool operator==(const Outcome&) const = default;
};

// The first matching case: cancelled, session expired, then the normal ends
// (messages, guard alone, item errors, success); updates `memory`.
Outcome decide_outcome(const IterationResult& result, bool cancelled, Delay delay, const LoopTiming& timing,
                       NotificationMemory& memory);

// The detail of an iteration's messages: the network or the browser
// verification sentence alone when every message ends with it, otherwise the
// messages without consecutive repeats, joined by " · ".
std::string messages_detail(const std::vector<std::string>& messages);

// What a closed gate publishes so that the shown state stays true: "paused"
// while paused; signed out: "signed_out" unless that is already the published
// state; signed in: "idle" unless that is already the published state (an
// "error" of a space since disabled is no longer true). `published` is the
// stored state, if any.
std::optional<Publication> gate_publication(bool paused, bool signed_in, const std::optional<std::string>& published);

}  // namespace vorlix::app
