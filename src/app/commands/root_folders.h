// The folders the settings panel lists for one space: the service's top-level
// folders, then every other folder of the space's exclusion list, so that the
// page holds, and sends back, the whole list. Each excluded folder carries what
// the space store knows of it: where the service holds it now, where its copy
// lies here, and whether the service trashed it.
// Reads the space store only; a failed read of one folder leaves that folder
// with no known place and never drops it. Callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vorlix/json.h"
#include "vorlix/store/store.h"

namespace vorlix::app {

struct RootFolder {
  std::string id;
  std::string name;  // its last known name; its id when this device never knew it
  bool excluded = false;
  // Where the service holds it, from the top of the space; none when unknown
  // here (trashed, or in a folder this device has no record of).
  std::optional<std::string> path{};
  // Where its copy lies here, when that is not `path`.
  std::optional<std::string> local_path{};
  bool trashed = false;  // the service put it in its trash; its copy here is kept
};

// `reply`: the service's answer to the top-level folder listing (an array, or
// an object whose "results" is one; elements without text "id" and "name" are
// skipped). `excluded`: the stored exclusion list. The listed folders come
// first, in listing order, then the excluded ids the listing lacks, in list
// order, each once.
std::vector<RootFolder> root_folders(const json::Value& reply, const std::vector<std::string>& excluded,
                                     store::Store& space);

// The page's form: a compact JSON array of objects with the members in field order.
std::string root_folders_json(const std::vector<RootFolder>& folders);

}  // namespace vorlix::app
