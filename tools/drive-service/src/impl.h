// Service internals shared by the facade (service.cpp) and the HTTP layer
// (http*.cpp). `mu` guards `state`, `faults`, `feed_override`, the listing
// switches, `counts`, `stopping` and `releases`.
#pragma once

#include "state.h"
#include "vorlix/drive_service/service.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vorlix::drive_service {

struct Service::Impl {
  explicit Impl(Options o) : options(std::move(o)), clock(options.clock_start) {}

  Options options;
  Clock clock;
  std::filesystem::path data_dir;
  bool owns_data_dir = false;

  std::mutex mu;
  std::unique_ptr<State> state;
  std::deque<Fault> faults;
  std::optional<FeedOverride> feed_override;
  bool trashed_folders_alone = false;  // list_trashed_folders_alone
  bool files_without_hash = false;     // list_files_without_hash
  bool hashes_in_capitals = false;     // list_hashes_in_capitals
  bool acks_without_hash = false;      // acknowledge_uploads_without_hash
  std::map<std::string, std::size_t> counts;  // "METHOD path" -> requests served
  bool stopping = false;                      // set by stop(): injected delays and holds end at once
  std::uint64_t releases = 0;                 // release_held() calls: each ends the holds begun before it
  std::condition_variable stopped;            // notified when `stopping` is set or held requests are released
  std::atomic<int> under_way{0};              // requests in a route handler now

  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listen_returned{false};
  std::uint16_t port = 0;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Registers every route of the service on impl.server.
void install_routes(Service& service, Service::Impl& impl);

}  // namespace vorlix::drive_service
