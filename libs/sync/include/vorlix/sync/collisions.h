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
// lowest id) and removes the rel_path of the others, and of everything under a
// left-out folder (not returned: the folder's record stands for them). Groups
// with two or more tracked ids are left alone. Returns the left-out items by
// ascending key, then ascending id. Pure apart from changing `view`; never fails.
std::vector<CollisionRecord> find_name_collisions(RemoteView& view, const std::vector<store::Entry>& entries);
// The same with the tracked ids told by `tracked` (asked only about the
// members of a group).
std::vector<CollisionRecord> find_name_collisions(RemoteView& view,
                                                  const std::function<bool(const std::string&)>& tracked);

// Takes out of `base` and `local` what lies here at or under the path of a
// left-out item, so that nothing of it is planned while its twin is kept:
// tracked rows whose item is left out with it stay as they are, and the
// untracked local items there (a folder or file made here under the left-out
// name) are held back. Answers the held-back paths, in path order. Pure.
std::vector<std::string> hold_back_left_out(const std::vector<CollisionRecord>& left_out, const RemoteView& remote,
                                            BaseView& base, LocalView& local);

// A folder made here by placing the items of a folder then left out under
// the collision rule has no row. Once the service's folder is placed again
// (its twin renamed), this finds it: answers, by folder id, the local folder
// of no row holding tracked items whose folder is that untracked placed
// folder, so that the folder's row can be written there and the folder moves
// like any tracked one. Pure.
std::map<std::string, std::string> folders_without_rows(const BaseView& base, const LocalView& local,
                                                        const RemoteView& remote,
                                                        const std::function<bool(const std::string&)>& tracked);

}  // namespace vorlix::sync
