#include "vorlix/sync/base_view.h"

namespace vorlix::sync {

BaseView build_base_map(const std::vector<store::Entry>& entries) {
  BaseView base;
  for (const auto& e : entries) {
    if (e.status == "ignored") continue;
    base.emplace(e.rel_path, BaseEntry{e.local_mtime_ns, e.local_size, e.remote_id, e.rel_path, e.remote_updated_at,
                                       e.remote_hash, e.local_hash, e.item_type == "folder"});
  }
  return base;
}

}  // namespace vorlix::sync
