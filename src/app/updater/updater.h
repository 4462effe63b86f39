// The updater: asks the update service whether a newer version is offered,
// downloads and verifies its package, and installs it over the executable.
//
// Every request goes through the project's HttpClient: connect 15 s, the
// configured read time-out (no byte for that long fails the exchange, so a
// silent server never holds an update operation for ever), redirects as the
// client follows them; the manifest is read whole up to 4 MiB. An `Updater`
// is immutable once created and may be used from several threads.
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

struct UpdaterConfig {
  std::string endpoint;         // the manifest's address
  std::string public_key;       // base64 of the minisign public-key file
  std::string running_version;  // what an announced version must be newer than
  std::filesystem::path target = running_executable();
  std::string platform = current_platform();
  std::chrono::seconds read_timeout{60};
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
