/*
 * Checks for, downloads and installs updates. check fetches the manifest under its deadline,
 * parses it for the configured platform, and returns it only when its version is strictly newer
 * than the running one. download decodes the signature first, streams the package into a
 * PackageBuffer under a deadline that grows with its size, reports each chunk, and verifies the
 * whole package before returning it. install writes the given bytes over the configured target.
 * Each Updater holds its decoded key and an HTTP client built when it is constructed.
 */
#include "app/updater/updater.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "app/updater/semver.h"
#include "vorlix/errors.h"

namespace vorlix::app {
namespace {

using api::ApiError;
using api::HttpError;

bool is_success(std::uint16_t status) { return status >= 200 && status < 300; }

HttpError status_error(std::uint16_t status) {
  return ApiError::other(fmt::format("réponse inattendue du serveur de mises à jour ({})", status));
}

}  // namespace

std::chrono::milliseconds package_allowance(const UpdateDeadlines& deadlines, std::uint64_t bytes) {
  // Lengths past the cap count as cap + 1 bytes, which bounds counted * 1000.
  const std::uint64_t counted = std::min(bytes, kUpdateSizeCap + 1);
  // A rate of zero is treated as 1 byte per second. Example: a 10 s base and 1,000,000 bytes/s for
  // 50,000,000 bytes gives 10 s + 50,000 ms = 60 s.
  const std::uint64_t rate = std::max<std::uint64_t>(deadlines.package_min_rate, 1);
  return deadlines.package_base + std::chrono::milliseconds(counted * 1000 / rate);
}

Updater::Updater(UpdaterConfig config, MinisignKey key)
    : config_(std::move(config)),
      key_(key),
      client_(api::base_client_builder().read_timeout(config_.read_timeout).build()) {}

std::expected<Updater, std::string> Updater::create(UpdaterConfig config) {
  // The key is decoded once here, so a bad configured key makes creation fail instead of every
  // later download.
  auto key = decode_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  return Updater(std::move(config), *key);
}

std::expected<std::optional<UpdateManifest>, std::string> Updater::check() const {
  api::HttpRequest request(api::Method::Get, config_.endpoint);
  request.set_deadline(std::chrono::steady_clock::now() + config_.deadlines.manifest);
  auto response = client_->send(std::move(request));
  if (!response) return std::unexpected(response.error().error().text());
  if (!is_success(response->status())) return std::unexpected(status_error(response->status()).error().text());
  auto body = api::read_body_limited(*response, api::kJsonBodyLimit);
  if (!body) return std::unexpected(body.error().error().text());
  auto manifest = parse_manifest(*body, config_.platform);
  if (!manifest) return std::unexpected(manifest.error());
  const auto announced = parse_semver(manifest->version);
  if (!announced) return std::unexpected(std::string("version annoncée invalide"));
  const auto running = parse_semver(config_.running_version);
  if (!running) return std::unexpected(std::string("version installée invalide"));
  // An equal or older announced version gives nullopt: no update, and no error.
  if (compare_precedence(*announced, *running) <= 0) return std::nullopt;
  return std::move(*manifest);
}

api::HttpResult<PackageBuffer> Updater::download(const UpdateManifest& update, const ChunkCallback& on_chunk,
                                                 std::shared_ptr<const std::atomic<bool>> abandon) const {
  // A package whose signature cannot be this key's is not even fetched.
  auto signature = decode_signature(key_, update.signature.value_or(""));
  if (!signature) return std::unexpected(ApiError::other(signature.error()));
  const auto sent = std::chrono::steady_clock::now();
  api::HttpRequest request(api::Method::Get, update.url);
  request.set_abandon_flag(abandon);
  // Until the headers arrive, the deadline allows only the base time (the allowance for 0 bytes).
  request.set_deadline(sent + package_allowance(config_.deadlines, 0));
  auto response = client_->send(std::move(request));
  if (!response) return std::unexpected(response.error());
  if (!is_success(response->status())) return std::unexpected(status_error(response->status()));
  const std::optional<std::uint64_t> announced = response->content_length();
  PackageBuffer package;
  for (;;) {
    // Recomputed before each chunk from the announced length when there is one, otherwise from the
    // bytes received so far, so a download of unknown length earns time as it goes.
    response->set_deadline(sent + package_allowance(config_.deadlines, announced.value_or(package.size())));
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    // Progress is reported before the abandon check, so the callback sees a chunk even when the
    // download then stops.
    on_chunk((*chunk)->size(), announced);
    if (abandon && abandon->load()) return std::unexpected(api::Abandoned{});
    // Reported as out of memory whether the system refused the mapping or append refused an
    // oversized total.
    if (!package.append(**chunk)) return std::unexpected(ApiError::other(os_error_text(ENOMEM)));
  }
  // Verification needs the whole package, so nothing is returned before every byte has been
  // checked against the signature.
  auto verified = verify_package(key_, *signature, package.view(), update.version);
  if (!verified) return std::unexpected(ApiError::other(verified.error()));
  return package;
}

std::expected<void, std::string> Updater::install(std::string_view package) const {
  return replace_executable(config_.target, package);
}

}  // namespace vorlix::app
