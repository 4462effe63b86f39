// What the tray shows of a synchronisation status: the one-line text of the
// menu's first entry and tooltip, and the badge drawn on the icon. Pure
// functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"

namespace vorlix::app {

enum class TrayBadge { None = 0, Dot = 1, Pause = 2, Alert = 3 };

struct TrayStatusLine {
  std::string text;
  TrayBadge badge = TrayBadge::None;
  bool operator==(const TrayStatusLine&) const = default;
};

// The line and badge of a state. For "error" the text shown is the detail
// when present (even empty: then the generic line), else the guard's message.
TrayStatusLine tray_status_line(std::string_view state, const std::optional<std::string>& detail,
                                const std::optional<SyncGuard>& guard,
                                const std::optional<SyncStatusProgress>& progress);

// Whether the menu's status entry is enabled: exactly for "error" and
// "signed_out", the states whose entry brings the window forward.
bool tray_status_entry_enabled(std::string_view state);

// At most 60 characters: unchanged up to 60; otherwise the whole words (split
// at Unicode white space, joined by single spaces) that fit in 59, or the first
// 59 characters when the first word alone is longer, then "…".
std::string shorten_error_text(std::string_view text);

// The first `n` characters (Unicode scalar values) of `text`, or all of it.
std::string take_chars(std::string_view text, std::size_t n);

}  // namespace vorlix::app
