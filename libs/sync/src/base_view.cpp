/*
 * Builds the base view from stored entries, keyed by relative path, skipping rows whose status is
 * "ignored".
 */
#include "vorlix/sync/base_view.h"

namespace vorlix::sync {

BaseEntry base_entry_of(store::Entry&& e) {
  return BaseEntry{e.local_mtime_ns, e.local_size, std::move(e.remote_id), std::move(e.rel_path),
                   std::move(e.remote_updated_at), std::move(e.remote_hash), std::move(e.local_hash),
                   e.item_type == "folder"};
}

void add_base_entry(BaseView& base, store::Entry&& e) {
  if (e.status == "ignored") return;
  // Copied first because e's rel_path is moved into the BaseEntry in the same call, and argument
  // evaluation order is unspecified.
  std::string key = e.rel_path;
  base.emplace(std::move(key), base_entry_of(std::move(e)));
}

BaseView build_base_map(std::vector<store::Entry> entries) {
  BaseView base;
  for (store::Entry& e : entries) add_base_entry(base, std::move(e));
  return base;
}

}  // namespace vorlix::sync
