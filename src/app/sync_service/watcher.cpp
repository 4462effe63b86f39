#include "app/sync_service/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/app_state.h"
#include "app/accounts/spaces.h"
#include "vorlix/log.h"

namespace vorlix::app {

namespace {

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    bool leading = parts.empty();
    if (!part.empty() && (part != "." || leading)) parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool inside_metadata_folder(const std::string& path) {
  for (const auto& part : components(path))
    if (part == ".vorlix") return true;
  return false;
}

// The accepted spaces' folders that exist as folders (links followed).
std::vector<std::string> folders_to_watch(const AppState& state) {
  std::vector<std::string> folders;
  for (const auto& space : load_sync_roots(state).accepted)
    if (is_directory(space.root_path)) folders.push_back(space.root_path);
  return folder_set(folders);
}

// One folder set spelled two ways ("/a" and "/a/", "//a", "/a/.") is the same
// set: paths are compared component by component, as folder_set orders them.
bool same_folders(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::ranges::equal(a, b, {}, components, components);
}

struct WatcherThreadState {
  std::vector<std::string> current;
  std::unique_ptr<FolderWatcher> active;
};

void check_folders(AppHandle& app, const WatcherThreadOptions& options, WatcherThreadState& ts) {
  AppState& state = app_state(app);
  std::vector<std::string> folders = folders_to_watch(state);
  if (same_folders(folders, ts.current)) return;
  if (folders.empty()) {
    ts.current.clear();  // the active watcher, if any, keeps running
    return;
  }
  ts.current = folders;  // tried once until the set changes again
  Wake* wake = &state.watch_wake;
  auto created = options.factory(options.settings, [wake](const WatchBatch& batch) { on_watch_events(batch, *wake); });
  if (!created) {
    logf(LogLevel::Warn, kWatcherLogTarget, "watcher: {}", created.error());
    return;
  }
  std::size_t watched = 0;
  for (const auto& folder : folders) {
    if (auto ok = (*created)->watch(folder); !ok) {
      logf(LogLevel::Warn, kWatcherLogTarget,
           "surveillance de {} impossible: {}; scan périodique toutes les cinq minutes", folder, ok.error());
    } else {
      ++watched;
    }
  }
  if (watched == 0) return;  // the new watcher goes; the previous one keeps running
  logf(LogLevel::Info, kWatcherLogTarget, "surveillance active sur {} dossier(s)", watched);
  ts.active = std::move(*created);
  // What changed in these folders before the watch began is in no batch: one
  // woken cycle scans them now rather than at the next periodic full scan.
  wake->notify_one();
}

}  // namespace

std::vector<std::string> folder_set(const std::vector<std::string>& folders) {
  std::map<std::vector<std::string>, std::string> by_components;
  for (const auto& folder : folders) by_components.emplace(components(folder), folder);
  std::vector<std::string> set;
  for (auto& [key, folder] : by_components) set.push_back(std::move(folder));
  return set;
}

void on_watch_events(const WatchBatch& batch, Wake& watch_wake) {
  const auto* events = std::get_if<std::vector<WatchEvent>>(&batch);
  if (events == nullptr) return;  // errors of a running watcher are ignored
  for (const auto& event : *events) {
    for (const auto& path : event.paths) {
      if (!inside_metadata_folder(path)) {
        watch_wake.notify_one();
        return;
      }
    }
  }
}

void watcher_thread(AppHandle& app, std::stop_token stop, const WatcherThreadOptions& options) {
  WatcherThreadState ts;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    check_folders(app, options, ts);
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, options.period, [] { return false; });
  }
}

}  // namespace vorlix::app
