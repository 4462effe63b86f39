#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "vorlix/api/hash_file.h"
#include "vorlix/errors.h"
#include "vorlix/hash.h"

namespace vorlix::api {
namespace {

constexpr std::size_t kHashReadSize = 1'048'576;

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

}  // namespace

std::expected<std::string, ApiError> hash_file_blocking(UniqueFd file, const std::atomic<bool>* cancel,
                                                        const std::atomic<bool>& stop) {
  if (::lseek(file.get(), 0, SEEK_SET) < 0) return std::unexpected(ApiError::other(fmt::format("seek: {}", os_error_text(errno))));
  Sha256 digest;
  // Not zero-filled: a small file would otherwise pay for clearing the whole buffer.
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kHashReadSize);
  for (;;) {
    if (stop.load() || is_set(cancel)) {
      return std::unexpected(ApiError::cancelled("SYNC_CANCELLED: calcul d’empreinte interrompu"));
    }
    const ssize_t n = ::read(file.get(), buffer.get(), kHashReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ApiError::other(fmt::format("lecture: {}", os_error_text(errno))));
    }
    if (n == 0) break;
    digest.update(std::span<const unsigned char>(buffer.get(), static_cast<std::size_t>(n)));
  }
  return digest.finish_hex();
}

std::expected<std::string, ApiError> hash_file(UniqueFd file, const CancelFlag& cancel, const CancelFlag& stop) {
  // The hashing runs on this thread; the caller's guard stops it through `stop`,
  // which the worker reads before every read, as it would its own flag.
  static const std::atomic<bool> never_set{false};
  try {
    return hash_file_blocking(std::move(file), cancel.get(), stop ? *stop : never_set);
  } catch (const std::exception& e) {
    return std::unexpected(ApiError::other(fmt::format("tâche hash: {}", e.what())));
  }
}

}  // namespace vorlix::api
