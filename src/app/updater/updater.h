// The updater: asks the update service whether a newer version is offered,
// downloads and verifies its package, and installs it over the executable.
//
// Every request goes through the project's HttpClient: connect 15 s, the
// configured read time-out (no byte for that long fails the exchange, so a
// silent server never holds an update operation for ever), an overall
// deadline (UpdateDeadlines: a server that trickles its reply cannot either),
// redirects as the client follows them; the manifest is read whole up to
// 4 MiB. An `Updater` is immutable once created and may be used from several
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/updater/manifest.h"
#include "app/updater/minisign.h"
#include "app/updater/package_buffer.h"
#include "app/updater/replace.h"
#include "vorlix/api/http.h"

namespace vorlix::app {

// The largest package ever downloaded: 1 GiB (exactly this many bytes passes).
inline constexpr std::uint64_t kUpdateSizeCap = 1'073'741'824;

// How long one update request may last in all, from the moment it is sent to
// the end of its body; past it the request fails with a network time-out.
struct UpdateDeadlines {
  // The manifest: a few kilobytes, so the connection and a reply at any usable rate.
  std::chrono::milliseconds manifest{60'000};
  // The package: `package_base` for the connection and the reply's start, plus
  // its announced length at `package_min_rate` bytes per second, the slowest
  // download worth waiting for. Without an announced length the allowance
  // grows with the bytes received, which holds the average rate to the same floor.
  std::chrono::milliseconds package_base{120'000};
  std::uint64_t package_min_rate = 32'768;
};

// What a package of `bytes` may take: base + bytes / rate (bytes counted up to the cap).
std::chrono::milliseconds package_allowance(const UpdateDeadlines& deadlines, std::uint64_t bytes);

struct UpdaterConfig {
  std::string endpoint;         // the manifest's address
  std::string public_key;       // base64 of the minisign public-key file
  std::string running_version;  // what an announced version must be newer than
  std::filesystem::path target = running_executable();
  std::string platform = current_platform();
  std::chrono::seconds read_timeout{60};
  UpdateDeadlines deadlines{};
};

class Updater {
 public:
  // Fails with kInvalidPublicKeyText when the key cannot be read.
  [[nodiscard]] static std::expected<Updater, std::string> create(UpdaterConfig config);

  // The manifest's update when its version is newer than the running one by
  // SemVer precedence, else nullopt. A manifest that cannot be fetched or read,
  // an invalid version or no entry for this machine fails with a French text.
  [[nodiscard]] std::expected<std::optional<UpdateManifest>, std::string> check() const;

  // Called after each chunk with its length and the length the reply announced.
  using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> announced)>;

  // The whole package, once its signature has been verified. `abandon` is read
  // after every chunk (and by the transfer between polls): once true the
  // download stops with Abandoned and the package received so far is dropped.
  [[nodiscard]] api::HttpResult<PackageBuffer> download(const UpdateManifest& update, const ChunkCallback& on_chunk,
                                                        std::shared_ptr<const std::atomic<bool>> abandon) const;

  // Replaces the target executable by the package (see replace_executable).
  [[nodiscard]] std::expected<void, std::string> install(std::string_view package) const;

 private:
  Updater(UpdaterConfig config, MinisignKey key);
  UpdaterConfig config_;
  MinisignKey key_;
  std::shared_ptr<api::HttpClient> client_;
};

}  // namespace vorlix::app
