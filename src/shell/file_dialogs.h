// The folder and save dialogs of the commands (GtkFileChooserDialog, local
// files only, no parent, no title). Built on the GTK main thread; the calling
// worker thread waits for the answer through a promise.
//
// Worker threads only, while the GTK main loop runs. Closing a dialog is a
// cancel (none); a dialog that cannot be shown (no display) answers "channel
// closed".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::shell {

// The chosen folder's path, none when cancelled.
std::expected<std::optional<std::string>, std::string> pick_folder_dialog();

// The chosen file's path, none when cancelled; `suggested_name` proposed, one
// filter named `filter_name` for the extensions given.
std::expected<std::optional<std::string>, std::string> pick_save_path_dialog(
    std::string_view suggested_name, std::string_view filter_name, const std::vector<std::string>& extensions);

}  // namespace vorlix::shell
