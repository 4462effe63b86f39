// Atomic replacement of the program's executable by a verified package.
//
// The new file is created in the target's own folder (exclusive, no link
// followed, mode 0700), written, given the old file's permission bits without
// the set-id bits, flushed, renamed over the target, and the folder flushed.
// A crash at any instant leaves the old file or the complete new one; on
// failure the new file is removed and the target is untouched. The running file
// is never written into. Fault points "updater.before_rename" and
// "updater.after_rename" let tests kill the process around the rename.
// Thread-safe (no shared state).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorlix::app {

// Replaces `target` (an absolute path to a regular file) by `contents`. Fails
// with "remplacement de <target>: <system error>".
[[nodiscard]] std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                                  std::string_view contents);

// The resolved path of /proc/self/exe as it was when the process started
// (empty when unreadable): after a replacement the link itself reads
// "… (deleted)", and an inherited environment variable could name anything.
const std::filesystem::path& running_executable();

}  // namespace vorlix::app
