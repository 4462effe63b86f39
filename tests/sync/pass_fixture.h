// Whole passes over a real folder and a real store against the local drive
// service: the apply fixture's space, plus running passes and reading the
// queue and the settings they leave.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apply_fixture.h"
#include "vorlix/store/config.h"
#include "vorlix/store/pending_remote.h"
#include "vorlix/sync/pass.h"

namespace vorlix::sync::testing {

class PassFixture : public ApplyFixture {
 protected:
  std::expected<PassReport, SyncError> pass(bool full_scan = true) {
    engine_->full_scan = full_scan;
    progress_.clear();
    return run_sync_pass(*engine_);
  }
  // A pass that must succeed.
  PassReport synced(bool full_scan = true) {
    auto r = pass(full_scan);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(PassReport{});
  }

  std::optional<std::string> config(std::string_view key) { return *store::get_config(*store_, key); }
  void set_config(std::string_view key, std::string_view value) {
    ASSERT_TRUE(store::set_config(*store_, key, value));
  }
  // Remote ids in the replay queue, in table order.
  std::vector<std::string> queued() {
    std::vector<std::string> ids;
    auto rows = store::load_pending_remote(*store_);
    for (const auto& [id, json] : rows.value()) ids.push_back(id);
    return ids;
  }
  std::int64_t attempts(const std::string& id) {
    auto n = store_->with_connection([&](store::Connection& conn) -> store::StoreResult<std::int64_t> {
      auto stmt = store::Statement::prepare(conn, "SELECT attempts FROM pending_remote WHERE remote_id = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto b = stmt->bind_text(1, id); !b) return std::unexpected(b.error());
      if (auto s = stmt->step_one_row(); !s) return std::unexpected(s.error());
      return stmt->i64(0);
    });
    return n.value_or(-1);
  }
  // Activity rows of one action, oldest first.
  std::vector<store::ActivityEntry> rows(std::string_view action) {
    std::vector<store::ActivityEntry> out;
    for (const auto& row : activity()) {
      if (row.action == action) out.insert(out.begin(), row);
    }
    return out;
  }
  std::optional<drive_service::Item> remote_at(const std::string& path) {
    auto item = service_.find({}, path);
    if (!item) return std::nullopt;
    return *item;
  }
};

}  // namespace vorlix::sync::testing
