// A real space for the move tests: a folder and a store file in a fresh
// temporary directory, and an engine over them. `reopen` drops the engine and
// the store connection and opens new ones, as a new process would.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vorlix/api/client.h"
#include "vorlix/api/http.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/mirror.h"
#include "vorlix/sync/engine.h"

namespace vorlix::sync::testing {

namespace fs = std::filesystem;

class Space {
 public:
  // A new temporary directory, removed with the object.
  Space() : owned_(std::make_unique<test::TempDir>()), dir_(owned_->path()), root_(dir_ / "root") { create(); }
  // An existing directory made by another Space (a child process's view).
  explicit Space(fs::path dir) : dir_(std::move(dir)), root_(dir_ / "root") { create(); }
  Space(const Space&) = delete;
  Space& operator=(const Space&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path path(std::string_view rel) const { return root_ / rel; }
  SyncEngine& engine() { return *engine_; }
  store::Store& store() { return *store_; }

  void reopen() {
    engine_.reset();
    store_.reset();
    open();
  }

  void write(std::string_view rel, std::string_view content) {
    fs::create_directories(path(rel).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  std::string read(std::string_view rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(std::string_view rel) const { return fs::exists(fs::symlink_status(path(rel))); }

  // A tracked row as a last sync leaves it; a file's size and time are read from disk.
  void track(std::string_view remote_id, std::string_view rel, bool folder = false) {
    store::Entry e;
    e.remote_id = std::string(remote_id);
    e.item_type = folder ? "folder" : "file";
    e.name = path(rel).filename().string();
    e.rel_path = std::string(rel);
    e.remote_updated_at = "2026-01-01T00:00:00Z";
    if (!folder) {
      struct stat st {};
      if (::lstat(path(rel).c_str(), &st) == 0) {
        e.local_size = st.st_size;
        e.local_mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        e.size_bytes = st.st_size;
      }
    }
    ASSERT_TRUE(store::upsert_entry(*store_, e).has_value());
  }
  std::optional<store::Entry> row(std::string_view remote_id) {
    auto r = store::entry_by_id(*store_, remote_id);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  std::string row_path(std::string_view remote_id) {
    auto r = row(remote_id);
    return r ? r->rel_path : "<none>";
  }
  std::optional<std::string> config(std::string_view key) {
    auto v = store::get_config(*store_, key);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  std::vector<store::ActivityEntry> activity() {
    auto rows = store::list_recent_activity(*store_, 100);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<store::ActivityEntry>{};
  }

  // Every item under the folder as "path: kind[ content]", in path order; the
  // content of files and the target of links are included.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root_).string();
      const auto status = it->symlink_status();
      if (fs::is_symlink(status)) {
        out[rel] = "link " + fs::read_symlink(it->path()).string();
      } else if (fs::is_directory(status)) {
        out[rel] = "dir";
      } else if (fs::is_regular_file(status)) {
        out[rel] = "file " + read(rel);
      } else {
        out[rel] = "other";
      }
    }
    return out;
  }
  // The names in a folder of the space (empty when it does not exist).
  std::vector<std::string> list(std::string_view rel) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path(rel), ec)) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  void create() {
    fs::create_directories(root_);
    open();
  }

  void open() {
    auto s = store::open_store((dir_ / "sync.db").string());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = *s;
    auto http = std::make_shared<api::HttpClient>(api::ClientSettings{});
    auto mirror = store::Mirror::open(root_.string());
    ASSERT_TRUE(mirror.has_value()) << mirror.error().text();
    engine_.reset(new SyncEngine{.client = api::ApiClient(http, "http://127.0.0.1:9", nullptr),
                                 .root = root_.string(),
                                 .device_name = "poste",
                                 .mirror = std::move(*mirror),
                                 .store = store_,
                                 .read_only_ids = {},
                                 .progress = {},
                                 .scan_hashes = {},
                                 .cancel_flag = std::make_shared<std::atomic<bool>>(false)});
  }

  // Destroyed in reverse order: the engine, then the store, then the folder.
  std::unique_ptr<test::TempDir> owned_;  // null when another Space made the folder
  fs::path dir_;
  fs::path root_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<SyncEngine> engine_;
};

}  // namespace vorlix::sync::testing
