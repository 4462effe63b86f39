/*
 * Turns a synchronisation state name, with its optional error detail, guard and progress, into the
 * tray's text and badge, and decides which states enable the status entry. tray_status_line
 * dispatches on the state string. For "error", error_text picks the text to show and
 * shorten_error_text trims it at word boundaries, falling back to take_chars when no whole word
 * fits.
 */
#include "app/tray/tray_status.h"

#include <fmt/format.h>

#include "vorlix/unicode.h"

namespace vorlix::app {
namespace {

// 60 is the most characters a text may have and still be shown unchanged.
constexpr std::size_t kShownChars = 60;
// One fewer than kShownChars, so the appended ellipsis brings a shortened text to at most 60
// characters.
constexpr std::size_t kKeptChars = 59;

// Returns a present detail as it is, even when empty, so an empty detail hides the guard's message
// and leads to the generic line.
std::optional<std::string> error_text(const std::optional<std::string>& detail, const std::optional<SyncGuard>& guard) {
  if (detail) return detail;
  if (guard) return guard->message;
  return std::nullopt;
}

}  // namespace

TrayStatusLine tray_status_line(std::string_view state, const std::optional<std::string>& detail,
                                const std::optional<SyncGuard>& guard,
                                const std::optional<SyncStatusProgress>& progress) {
  if (state == "idle") return {"À jour", TrayBadge::None};
  if (state == "syncing") {
    // A total of zero would read "0/0", so that case falls back to the plain syncing text.
    if (progress && progress->total != 0) {
      return {fmt::format("Synchronisation {}/{}", progress->done, progress->total), TrayBadge::Dot};
    }
    return {"Synchronisation…", TrayBadge::Dot};
  }
  if (state == "paused") return {"En pause", TrayBadge::Pause};
  if (state == "error") {
    auto text = error_text(detail, guard);
    if (text && !text->empty()) return {fmt::format("Erreur : {}", shorten_error_text(*text)), TrayBadge::Alert};
    return {"Erreur de synchronisation", TrayBadge::Alert};
  }
  if (state == "signed_out") return {"Déconnecté — reconnexion requise", TrayBadge::Alert};
  // Any other state name is shown verbatim, with no badge.
  return {std::string(state), TrayBadge::None};
}

bool tray_status_entry_enabled(std::string_view state) { return state == "error" || state == "signed_out"; }

std::string shorten_error_text(std::string_view text) {
  if (char_count(text) <= kShownChars) return std::string(text);
  std::string shortened;
  std::size_t chars = 0;
  // Example: a 70-character text of ten-character words keeps five words (5*10 + 4 = 54); a sixth
  // would make 54 + 1 + 10 = 65 > 59, so the result is 54 characters plus the ellipsis.
  for (std::string_view word : split_white_space(text)) {
    const std::size_t separator = shortened.empty() ? 0 : 1;
    const std::size_t word_chars = char_count(word);
    // Stops at the first word that does not fit, even if a later, shorter word would.
    if (chars + separator + word_chars > kKeptChars) break;
    if (separator != 0) shortened += ' ';
    shortened += word;
    chars += separator + word_chars;
  }
  // Reached when no word fit at all, for example a first word longer than 59 characters; the text
  // is then cut mid-word.
  if (shortened.empty()) shortened = take_chars(text, kKeptChars);
  return shortened + "…";
}

std::string take_chars(std::string_view text, std::size_t n) { return std::string(char_prefix(text, n)); }

}  // namespace vorlix::app
