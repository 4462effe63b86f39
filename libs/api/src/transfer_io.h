// Small helpers shared by the download and upload modules (not installed).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/api/http.h"
#include "vorlix/files.h"

namespace vorlix::api {

inline bool is_set(const CancelFlag& flag) { return flag && flag->load(); }

// A close-on-exec duplicate of `fd`, or the errno of the failure.
std::expected<UniqueFd, int> duplicate_cloexec(int fd);

// Reads from the current position until `want` bytes are in or the file ends;
// the errno of a failed read otherwise. The buffer starts at `first_size`
// bytes and doubles as the data comes, so a small file never costs `want`.
std::expected<std::string, int> read_up_to(int fd, std::size_t want, std::size_t first_size);

// An RFC 3339 date-time ("2026-01-02T03:04:05.123+01:00", 'Z' or an offset),
// or nullopt when the text is not one or lies outside the clock's range.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace vorlix::api
