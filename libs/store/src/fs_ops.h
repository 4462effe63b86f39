// Descriptor-level steps of Mirror kept apart so they can be exercised
// directly (not installed).
#pragma once

#include <string>

#include "vorlix/store/mirror.h"

namespace vorlix::store::detail {

// The rename without replacement for file systems that refuse
// RENAME_NOREPLACE: a non-folder is linked to the new name then unlinked from
// the old one (EEXIST when taken); a folder is checked free just before a
// plain renameat.
FileResult<void> rename_noreplace_fallback(int from_dir, const std::string& from, int to_dir,
                                           const std::string& to);

}  // namespace vorlix::store::detail
