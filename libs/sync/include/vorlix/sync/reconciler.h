// Three-way reconciliation of base, local and remote views into a plan.
// Errors: none; pure.
#pragma once

#include <vector>

#include "vorlix/sync/plan.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

// The complete list of steps that brings both sides back into agreement, in
// emission order (tracked entries by path, new remote items by id, new local
// folders, local renames and new uploads by path, then remote trashes). Pure:
// no I/O, no lock, never fails. The views are only read.
std::vector<PlanAction> reconcile(const BaseView& base, const LocalView& local, const RemoteView& remote);

// Whether the file `l` found here is the one the row `b` last recorded: the
// same content hash when both are known, else the same size and time.
bool local_unchanged(const BaseEntry& b, const LocalEntry& l);

}  // namespace vorlix::sync
