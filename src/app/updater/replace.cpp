#include "app/updater/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "vorlix/errors.h"
#include "vorlix/fault_point.h"
#include "vorlix/random.h"
#include "vorlix/store/mirror.h"

namespace vorlix::app {
namespace {

using store::FileError;
using store::FileResult;
using store::Mirror;
using store::UniqueFd;

// Resolved while the program starts, before any replacement can happen.
const std::filesystem::path kRunningExecutable = [] {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}();

// Writes `contents` to the new file `name` in `dir` and flushes it; a file
// this call created is removed again when it fails.
FileResult<void> write_new_file(int dir, const std::string& name, std::string_view contents, mode_t mode) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd.valid()) return std::unexpected(FileError::os(errno));
  auto done = store::write_all(fd.get(), contents);
  if (done && ::fchmod(fd.get(), mode) != 0) done = std::unexpected(FileError::os(errno));
  if (done) done = Mirror::sync_fd(fd.get());
  if (done && ::close(fd.release()) != 0) done = std::unexpected(FileError::os(errno));
  if (!done) ::unlinkat(dir, name.c_str(), 0);
  return done;
}

FileResult<void> replace_in(int dir, const std::string& name, std::string_view contents) {
  const auto old = Mirror::metadata_at(dir, name);
  if (!old) return std::unexpected(old.error());
  if (!old->is_file()) return std::unexpected(FileError::other(std::string(store::kRegularFileRequiredText)));
  const mode_t mode = old->permissions & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  const std::string temporary = fmt::format(".{}.update-{}", name, random_hex(8));
  if (auto written = write_new_file(dir, temporary, contents, mode); !written) return written;
  fault_point("updater.before_rename");
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(FileError::os(err));
  }
  fault_point("updater.after_rename");
  return Mirror::sync_fd(dir);
}

}  // namespace

std::expected<void, std::string> replace_executable(const std::filesystem::path& target, std::string_view contents) {
  const auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format("remplacement de {}: {}", target.string(), cause));
  };
  const std::string name = target.filename().string();
  if (!target.is_absolute() || name.empty()) return fail(os_error_text(EINVAL));
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(os_error_text(errno));
  auto replaced = replace_in(dir.get(), name, contents);
  if (!replaced) return fail(replaced.error().text());
  return {};
}

const std::filesystem::path& running_executable() { return kRunningExecutable; }

}  // namespace vorlix::app
