// The base view: the tracked entries rows as the reconciler reads them.
// One of the three builders (beside remote_view.h and the scan): it only turns
// rows into the map declared in views.h; pass_views.h decides when it runs.
// Errors: none; pure.
#pragma once

#include <vector>

#include "vorlix/store/entries.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {

// Every row whose status is not exactly "ignored", keyed by its rel_path; of
// two rows with one rel_path the first stays. The rows' texts move into the view.
BaseView build_base_map(std::vector<store::Entry> entries);
// The same for one row read alone: added unless ignored or its path is
// already there; its texts move into the view.
void add_base_entry(BaseView& base, store::Entry&& e);
// One row as the views read it, whatever its status; its texts move into it.
BaseEntry base_entry_of(store::Entry&& e);

}  // namespace vorlix::sync
