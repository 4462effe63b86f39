/*
 * Keeps one running process per data directory with a non-blocking exclusive flock on a lock file
 * there; the lock lasts while the returned descriptor stays open.
 */
#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "vorlix/errors.h"

namespace vorlix::shell {

std::expected<int, std::string> acquire_instance_lock(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / "instance.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close can overwrite it; EWOULDBLOCK means another process holds the
    // lock.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(fmt::format("instance déjà active : {}", path.string()));
    return std::unexpected(os_error_text(err));
  }
  return fd;
}

}  // namespace vorlix::shell
