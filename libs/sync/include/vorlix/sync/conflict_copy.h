// Names for a local file set aside next to its place (a conflict copy).
//
// A copy keeps the file's name and adds the device label, the local time and a
// random tag, so two copies never share a name; it always lies in the folder
// of the file. Pure apart from the clock, the time zone and the random source;
// thread-safe.
// Errors: none.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "vorlix/sync/name_parts.h"

namespace vorlix::sync {

struct SyncEngine;

// Relative path of a new conflict copy of `rel_path`, with the engine's device
// name, the current local time and a fresh tag. Touches nothing on disk.
std::string conflict_copy_path(const SyncEngine& engine, std::string_view rel_path);

// The same with every varying input given: `stamp` is the formatted local
// time and `tag` the 32 hexadecimal digits of the random identifier.
std::string conflict_copy_path_with(std::string_view rel_path, std::string_view device_name,
                                    std::string_view stamp, std::string_view tag);

// The device name without ':', '\\', '/' and control characters, at most 32
// characters and 40 bytes, cut on character boundaries.
std::string conflict_device_label(std::string_view device_name);

// `t` in the system time zone as "%Y-%m-%d %Hh%M" ("2026-03-04 17h05").
std::string conflict_stamp(std::time_t t);

}  // namespace vorlix::sync
