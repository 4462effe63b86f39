// The folders the settings panel lists for one space: the service's top-level
// folders, then every other folder of the space's exclusion list, so that the
// page holds, and sends back, the whole list, then the folders held here while
// ticked because the service holds them inside an excluded one, or holds them
// outside every excluded one while their copy is held inside one, so that one
// ticked there, or moved out by the service, stays listed until it arrives.
// Each excluded or waiting folder carries what the space store knows of it:
// where the service holds it now, where its copy lies here, whether the
// service trashed it, and the excluded folder it waits for.
// Reads the space store only; a failed read of one folder leaves that folder
// with no known place and never drops it; a failed read of the folder rows
// leaves out what waits. Callable from any thread.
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
  // The nearest folder of the exclusion list whose place on the service, or
  // whose copy here, holds it, as the rows record them: ticked, it waits for
  // that folder's inclusion.
  std::optional<std::string> waits_for{};
};

// `reply`: the service's answer to the top-level folder listing (an array, or
// an object whose "results" is one; elements without text "id" and "name" are
// skipped). `excluded`: the stored exclusion list. The listed folders come
// first, in listing order, then the excluded ids the listing lacks, in list
// order, then the waiting folders, in the order of their copies' paths, each
// once. A waiting folder is the outermost folder row lying here outside every
// excluded copy whose item the service holds inside an excluded folder, or
// lying inside an excluded copy whose item the service holds, as the rows of
// its parents record it, outside every excluded folder below the top of the
// space (the service moved it out while something new lay in its copy here).
std::vector<RootFolder> root_folders(const json::Value& reply, const std::vector<std::string>& excluded,
                                     store::Store& space);

// The page's form: a compact JSON array of objects with the members in field order.
std::string root_folders_json(const std::vector<RootFolder>& folders);

}  // namespace vorlix::app
