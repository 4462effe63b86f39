// The watcher thread: keeps one recursive watcher over the accepted space
// folders, rebuilt when their set changes (checked every period), and turns
// its deliveries into signals of AppState.watch_wake. A new watcher signals
// once as it starts, for the changes made while nothing watched.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/coordination/wake.h"
#include "app/sync_service/recursive_watcher.h"

namespace vorlix::app {

inline constexpr std::string_view kWatcherLogTarget = "vorlix_drive_lib::watcher";

struct WatcherThreadOptions {
  std::chrono::milliseconds period{10000};
  WatcherSettings settings{};
  WatcherFactory factory = create_recursive_watcher;
};

// Body of the watcher thread: checks at once, then after every period, until
// `stop` is requested (the program never requests it). Looks the state up
// through `app` at every check.
void watcher_thread(AppHandle& app, std::stop_token stop, const WatcherThreadOptions& options = {});

// One signal of `watch_wake` for a batch of events holding a path none of
// whose components is exactly ".vorlix"; nothing for errors.
void on_watch_events(const WatchBatch& batch, Wake& watch_wake);

// The folders' paths without repeats, in the order of their components
// (empty and "." components other than a leading one are ignored, so "/a/b/"
// and "/a/b" are one folder).
std::vector<std::string> folder_set(const std::vector<std::string>& folders);

}  // namespace vorlix::app
