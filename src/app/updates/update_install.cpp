/*
 * Installs the offered update under the same permit as the check. install_steps checks again that
 * the offered version is the one requested, downloads the package through download_capped, then
 * stops synchronisation, checkpoints the stores and replaces the executable, publishing each
 * phase. Any failure is logged and published as "error" while the permit is still held.
 */
#include "app/updates/update_install.h"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include "app/accounts/account_context.h"
#include "app/app_state.h"
#include "app/coordination/command_frame.h"
#include "app/updates/update_check.h"
#include "app/updates/update_status.h"
#include "app/updater/registry.h"
#include "vorlix/log.h"

namespace vorlix::app {
namespace {

// Clamps at the largest value instead of wrapping, so a huge total cannot fall back under the cap;
// with a = max − 1 and b = 5 the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The verified package of the offered update, within the cap.
std::expected<PackageBuffer, std::string> download_capped(const Updater& updater, const UpdateManifest& update,
                                                        std::uint64_t cap) {
  // Also serves as the download's abandon flag: the updater reads it after every chunk, so setting
  // it here stops the transfer.
  auto too_large = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t received = 0;
  auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> announced) {
    received = saturating_add(received, chunk);
    // With cap 100, an announced length of 101 stops the transfer at the first chunk. Without an
    // announced length, chunks of 60 and 41 stop it at the second, when received reaches 101.
    if ((announced && *announced > cap) || received > cap) too_large->store(true);
  };
  auto package = updater.download(update, on_chunk, too_large);
  if (!package) {
    // Only on_chunk sets the flag, so an abandoned download here means the package was too large.
    if (package.error().abandoned()) return std::unexpected(std::string(kTooLargeAbandonedText));
    return std::unexpected(package.error().error().text());
  }
  // A last test on the verified package itself; a package of exactly cap bytes passes.
  if (package->size() > cap) return std::unexpected(std::string(kTooLargeText));
  return std::move(*package);
}

// Steps 2 to 12; the failures go to the caller's step E.
std::expected<void, std::string> install_steps(AppHandle& app, std::string_view version, std::uint64_t cap) {
  auto updater = obtain_updater();
  if (!updater) return std::unexpected(updater.error());
  auto found = updater->check();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string(kNoUpdateText));
  if ((*found)->version != version) return std::unexpected(std::string(kVersionChangedText));
  set_update_status(app, "downloading", std::string(version), std::nullopt);
  auto package = download_capped(*updater, **found, cap);
  if (!package) return std::unexpected(package.error());

  set_update_status(app, "installing", std::string(version), std::string(kInstallingDetail));
  // The running pass stops at its next checkpoint; the installation changes
  // nothing the loop works on.
  AppState& state = app_state(app);
  // The frame lives until install_steps returns, so the checkpoint, the replacement and the
  // "restart_ready" status all happen while synchronisation is halted.
  CommandFrame frame(state.sync_lock, state.wake);
  if (auto failed = checkpoint_stores(state)) return std::unexpected(*failed);
  if (auto installed = updater->install(package->view()); !installed) return std::unexpected(installed.error());
  set_update_status(app, "restart_ready", std::string(version), std::string(kRestartReadyDetail));
  return {};
}

}  // namespace

std::expected<void, std::string> install_update(AppHandle& app, std::string_view version, std::uint64_t cap) {
  const auto guard = UpdateOperationGuard::try_take();
  if (!guard) return std::unexpected(std::string(kUpdateBusyText));
  auto result = install_steps(app, version, cap);
  if (!result) {
    logf(LogLevel::Warn, kUpdaterLogTarget, "installation de mise à jour: {}", result.error());
    set_update_status(app, "error", std::nullopt, std::string(kInstallFailedDetail));
  }
  return result;
}

}  // namespace vorlix::app
