// One running instance per data directory: an exclusive flock on
// data dir/"instance.lock", held for the life of the process. The session-bus
// single instance cannot see a second login of the same user or a start on
// another bus; this lock can.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vorlix::shell {

// Opens (0600, no link followed) and locks the file without waiting. Answers
// the descriptor, which the caller keeps open for the life of the process.
// Held elsewhere: "instance déjà active : {lock path}"; any other failure:
// the system error text.
std::expected<int, std::string> acquire_instance_lock(const std::filesystem::path& data_dir);

}  // namespace vorlix::shell
