// Atomic replacement of the program's executable by a verified package.
//
// The new file is written durably beside the target (vorlix/durable_file.h:
// a temporary in the same folder, flushed, renamed over the target, the folder
// flushed) with the old file's permission bits without the set-id bits. A
// crash at any instant leaves the old file or the complete new one. A failure
// up to the rename removes the new file and leaves the target untouched; when
// only the last flush of the folder fails, the error is returned but the new
// file is already in place, only not yet sure to outlast a power cut. The
// running file is never written into. Thread-safe (no shared state).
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
