// Remote items whose paths differ only in letter case or Unicode form: only
// one item of each group is synchronised on this device.
// Errors: none; works on the view and rows it is given.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vorlix/store/entries.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

// One item left out of the pass, with the path it had.
struct CollisionRecord {
  std::string remote_id;
  std::string rel_path;
  bool operator==(const CollisionRecord&) const = default;
};

// Groups the live placed items of `view` by collision_key of their path and,
// in every group with at most one tracked id, keeps the tracked item (else the
// lowest id) and removes the rel_path of the others. Groups with two or more
// tracked ids keep every tracked one and leave out only the others. Returns the
// left-out items by ascending key, then ascending id. Pure apart from changing `view`; never fails.
std::vector<CollisionRecord> find_name_collisions(RemoteView& view, const std::vector<store::Entry>& entries);
// The same with the tracked ids told by `tracked` (asked only about the
// members of a group).
std::vector<CollisionRecord> find_name_collisions(RemoteView& view,
                                                  const std::function<bool(const std::string&)>& tracked);

// Once a left-out folder is placed again (its twin renamed), the folder its
// children made here still has no row, and would be taken for a new folder.
// Answers, by folder id, each local folder of no row holding tracked items
// whose service folder is an untracked placed folder, so that the folder's row
// can be written there and it moves like any tracked folder. Pure.
std::map<std::string, std::string> folders_without_rows(const BaseView& base, const LocalView& local,
                                                        const RemoteView& remote,
                                                        const std::function<bool(const std::string&)>& tracked);

}  // namespace vorlix::sync
