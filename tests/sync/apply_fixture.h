// A real space wired to a local drive service for the apply-step tests: a
// folder with its ".vorlix/tmp", a store file, a signed-in client, and an
// engine over them. Remote views are built from what the service holds.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vorlix/api/auth.h"
#include "vorlix/api/client.h"
#include "vorlix/api/signin.h"
#include "vorlix/drive_service/service.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/mirror.h"
#include "vorlix/store/retry.h"
#include "vorlix/sync/apply.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/scan.h"
#include "vorlix/time.h"

namespace vorlix::sync::testing {

namespace fs = std::filesystem;

class ApplyFixture : public ::testing::Test {
 protected:
  ApplyFixture() {
    root_ = dir_ / "space";
    fs::create_directories(root_ / ".vorlix" / "tmp");
    auto store = store::open_store((dir_ / "space.db").string());
    if (!store) throw std::runtime_error(store.error().text());
    store_ = *store;

    if (auto started = service_.start(); !started) throw std::runtime_error(started.error());
    auto http = api::build_http_client();
    auto session = api::discover_oidc_config(http, service_.base_url());
    if (!session) throw std::runtime_error(session.error().text());
    auto tokens = service_.issue_tokens();
    if (!tokens) throw std::runtime_error(tokens.error());
    api::TokenResponse reply;
    reply.access_token = tokens->access_token;
    reply.refresh_token = tokens->refresh_token;
    reply.expires_in = static_cast<std::uint64_t>(tokens->expires_in);
    if (auto begun = api::begin_session(**session, reply); !begun) throw std::runtime_error(begun.error().text());

    build_engine(api::ApiClient(http, service_.base_url(), *session),
                 [this](const SyncProgress& p) { progress_.push_back(p); });
    clock_.set(std::chrono::system_clock::now());
  }

  ~ApplyFixture() override {
    engine_.reset();
    store_.reset();
    service_.stop();
  }

  // A fresh engine over `client` and the fixture's store and folder, as the sync loop builds one per pass.
  void build_engine(api::ApiClient client, decltype(SyncEngine::progress) progress) {
    engine_.reset(new SyncEngine{
        .client = std::move(client),
        .root = root_.string(),
        .device_name = "poste-test",
        .mirror = open_mirror(),
        .upload_settle_delay = std::chrono::milliseconds(0),
        .retry_base_delay = std::chrono::milliseconds(30000),
        .store = store_,
        .read_only_ids = {},
        .progress = std::move(progress),
        .scan_hashes = {},
        .cancel_flag = cancel_,
        .full_scan = true,
    });
  }

  std::expected<store::Mirror, std::string> open_mirror() {
    auto m = store::Mirror::open(root_.string());
    if (!m) return std::unexpected(m.error().text());
    return *m;
  }

  // ---- the folder ----
  fs::path path(std::string_view rel) const { return root_ / rel; }
  void write(std::string_view rel, std::string_view content) {
    fs::create_directories(path(rel).parent_path());
    std::ofstream(path(rel), std::ios::binary | std::ios::trunc) << content;
  }
  std::string read(std::string_view rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(std::string_view rel) const { return fs::exists(fs::symlink_status(path(rel))); }
  // Sets the modification time, whole seconds since the epoch.
  void set_mtime(std::string_view rel, std::int64_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Names in a folder of the space, sorted.
  std::vector<std::string> list(std::string_view rel) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path(rel), ec)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  // Contents of every file in the quarantine.
  std::vector<std::string> quarantined() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path(".vorlix/trash"), ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out.push_back(e.is_directory() ? "<dir>" : s.str());
    }
    std::ranges::sort(out);
    return out;
  }

  // ---- the service ----
  drive_service::Item remote_folder(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    auto item = service_.create_folder({}, std::move(parent), name);
    if (!item) throw std::runtime_error(item.error());
    return *item;
  }
  drive_service::Item remote_file(const std::string& name, const std::string& content,
                                  std::optional<std::string> parent = std::nullopt) {
    auto item = service_.create_file({}, std::move(parent), name, content);
    if (!item) throw std::runtime_error(item.error());
    return *item;
  }
  // The next request matching `method` and `path` is answered with `status`.
  void fail_next(std::string method, std::string path, int status) {
    drive_service::Fault fault;
    fault.method = std::move(method);
    fault.path = std::move(path);
    fault.status = status;
    service_.inject(fault);
  }
  drive_service::Item remote_item(const std::string& id) {
    auto item = service_.item({}, id);
    if (!item) throw std::runtime_error(item.error());
    return *item;
  }

  // The engine's record of a service item placed at `rel_path`.
  static RemoteItem as_remote(const drive_service::Item& item, std::optional<std::string> rel_path) {
    RemoteItem r;
    if (!item.is_folder) r.size = item.size;
    r.is_dir = item.is_folder;
    r.rel_path = std::move(rel_path);
    r.name = item.name;
    r.parent_id = item.parent_id;
    r.updated_at = item.updated_at;
    if (!item.content_hash.empty()) r.hash = item.content_hash;
    r.deleted = item.trashed_at.has_value();
    return r;
  }

  // ---- the store ----
  // The row a last sync leaves for `rel` (size and time read from disk for a file).
  store::Entry track(const drive_service::Item& item, std::string_view rel) {
    store::Entry e;
    e.remote_id = item.id;
    e.item_type = item.is_folder ? "folder" : "file";
    e.parent_remote_id = item.parent_id;
    e.name = item.name;
    e.rel_path = std::string(rel);
    e.remote_updated_at = item.updated_at;
    if (!item.is_folder) {
      e.remote_hash = item.content_hash;
      e.local_hash = item.content_hash;
      e.size_bytes = static_cast<std::int64_t>(item.size);
      if (exists(rel)) {
        auto meta = engine_->mirror->symlink_metadata(rel);
        e.local_size = meta->size;
        e.local_mtime_ns = metadata_mtime_ns(*meta);
      }
    }
    EXPECT_TRUE(store::upsert_entry(*store_, e));
    return e;
  }
  std::optional<store::Entry> row_at(std::string_view rel) { return *store::entry_by_path(*store_, rel); }
  std::optional<store::Entry> row_of(std::string_view id) { return *store::entry_by_id(*store_, id); }
  std::vector<store::ActivityEntry> activity() { return *store::list_recent_activity(*store_, 100); }
  // The retry record under the key of `direction` and `rel`, whatever its fingerprint.
  std::optional<store::Failure> retry_record(std::string_view key) {
    auto text = *store::get_config(*store_, key);
    if (!text) return std::nullopt;
    return *store::decode_failure(*text);
  }

  // Sets the cancel flag once the service has received a request matching
  // `method` and `path` (so the transfer is under way), within 10 s.
  std::thread cancel_once_requested(std::string method, std::string path) {
    return std::thread([this, method = std::move(method), path = std::move(path)] {
      for (int i = 0; i < 2000 && service_.request_count(method, path) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel_->store(true);
    });
  }

  std::expected<DeferredIds, SyncError> apply(std::vector<PlanAction> plan, const RemoteView& remote,
                                              std::vector<std::string> held_here = {}) {
    progress_.clear();
    return apply_plan(*engine_, std::move(plan), remote, report_, clock_, std::move(held_here));
  }

  test::TempDir dir_;
  fs::path root_;
  drive_service::Service service_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<SyncEngine> engine_;
  std::vector<SyncProgress> progress_;
  PassReport report_;
  ManualClock clock_;
};

}  // namespace vorlix::sync::testing
