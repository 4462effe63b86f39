// The tray's pictures as files: the tray takes an icon by file path, so each
// badge's picture is written to a private folder of the program's own, never
// to a shared temporary folder where another user could plant a link or swap
// the picture. Thread-safe; no GTK, only gdk-pixbuf.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/tray/tray_icon.h"

namespace vorlix::shell {

// "tray.png" as carried in the program, decoded into tight RGBA rows (alpha
// added when missing). An undecodable picture stops the process with
// "tray.png invalide".
app::TrayImage decode_tray_png();

// $XDG_RUNTIME_DIR/app.vorlix.fichiers when XDG_RUNTIME_DIR is absolute and
// that folder is, or can be made, a directory of ours (checked without
// following links) with mode 0700; otherwise `data_dir`/"tray", made the same
// way. The failure is the system error text.
std::expected<std::filesystem::path, std::string> tray_picture_folder(const std::filesystem::path& data_dir);
// The same with the runtime folder given (none: straight to `data_dir`/"tray").
std::expected<std::filesystem::path, std::string> tray_picture_folder_in(
    const std::optional<std::filesystem::path>& runtime_dir, const std::filesystem::path& data_dir);

// "tray-none.png", "tray-dot.png", "tray-pause.png", "tray-alert.png": one name
// per badge, so that hosts which cache pictures by name still change them.
std::string tray_picture_name(app::TrayBadge badge);

// Writes `image` as PNG to `folder`/tray_picture_name(badge): mode 0600, under
// a fresh temporary name (O_CREAT|O_EXCL|O_NOFOLLOW), then renamed into place
// (replace_file_atomically, vorlix/durable_file.h), so a link planted at the
// name is replaced and never followed. Nothing is flushed: the pictures are a
// cache, written again at every start and badge change. Answers the file's
// path; the failure is the system error text.
std::expected<std::filesystem::path, std::string> write_tray_picture(const std::filesystem::path& folder,
                                                                      app::TrayBadge badge,
                                                                      const app::TrayImage& image);

}  // namespace vorlix::shell
