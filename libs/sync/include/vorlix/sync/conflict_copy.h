// A local item set aside next to its place (a conflict copy): its name, and
// the set-aside itself.
//
// A copy keeps the item's name and adds the device label, the local time and
// a random tag, so two copies never share a name; it always lies in the folder
// of the item. The names are pure apart from the clock, the time zone and the
// random source, and thread-safe; the set-aside runs on the pass's thread.
// Errors: the names, none; the set-aside, display texts.
#pragma once

#include <ctime>
#include <expected>
#include <string>
#include <string_view>

#include "vorlix/store/mirror.h"
#include "vorlix/sync/name_parts.h"

namespace vorlix::sync {

struct SyncEngine;

// Relative path of a new conflict copy of `rel_path`, with the engine's device
// name, the current local time and a fresh tag. Touches nothing on disk.
std::string conflict_copy_path(const SyncEngine& engine, std::string_view rel_path);

// Renames the item at `path` to a new conflict-copy name beside it (never
// over anything) and answers that name. A folder so set aside takes along the
// rows under it, once its new name is on disk: every set-aside row (a held
// copy inside it stays held) and the row of every item lying in it, of its
// kind (a tracked item keeps its id and follows the service from there,
// instead of going up as new while the service's comes down again). The row
// at `path`, and those of items no longer in the folder, stay for the caller
// (a local move clearing the copy of a folder the service trashed lets out
// first what the service moved out of it: conflict.h).
// Every set-aside of an item as a conflict copy goes through here. Errors:
// "copie de conflit: {}" with a file failure's text, or a store failure's text().
[[nodiscard]] std::expected<std::string, std::string> move_to_conflict_copy(const SyncEngine& engine,
                                                                            const store::Mirror& mirror,
                                                                            const std::string& path);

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
