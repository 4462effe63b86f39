// Three-way reconciliation of base, local and remote views into a plan.
// Errors: none; pure.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/sync/plan.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

// What the service holds that this device holds back (an excluded folder, a
// left-out twin, a refused name, the place of an item held with a copy), out
// of the narrowed views: a tracked folder missing here that holds any of it
// is never trashed whole.
struct HeldOnService {
  struct Item {
    std::string path;               // where the service holds it
    std::optional<std::string> id;  // when a move on the service may carry it (its row is set aside)
  };
  std::vector<Item> items;
  // Tracked folders missing here that hold some of them -> where each lies
  // here now, renamed or moved.
  std::map<std::string, std::string> renamed_here;
};

// The complete list of steps that brings both sides back into agreement, in
// emission order (tracked entries by path, new remote items by id, new local
// folders, local renames and new uploads by path, then remote trashes). Pure:
// no I/O, no lock, never fails. The views are only read. A tracked folder
// missing here whose service folder holds something of `held` is not
// trashed: renamed or moved here, what it holds back is carried there by id
// (a move each, before the emptied folder's trash, unless it holds an item
// this device has no row of), else it stands with what it holds back,
// brought back here, and what it tracks is trashed item by item.
std::vector<PlanAction> reconcile(const BaseView& base, const LocalView& local, const RemoteView& remote,
                                  const HeldOnService& held = {});

// Whether the file `l` found here is the one the row `b` last recorded: the
// same content hash when both are known, else the same size and time.
bool local_unchanged(const BaseEntry& b, const LocalEntry& l);

}  // namespace vorlix::sync
