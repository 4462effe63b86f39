/*
 * Replaces an executable by opening its folder and writing the new contents durably under the same
 * name. replace_in first requires the existing entry to be a regular file and reuses its mode
 * without the set-id bits. running_executable returns the /proc/self/exe path captured during
 * static initialisation.
 */
#include "app/updater/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "vorlix/durable_file.h"
#include "vorlix/errors.h"
#include "vorlix/store/mirror.h"

namespace vorlix::app {
namespace {

using store::FileError;
using store::FileResult;
using store::Mirror;
using store::UniqueFd;

// Resolved while the program starts, before any replacement can happen.
const std::filesystem::path kRunningExecutable = [] {
  // On failure read_symlink returns an empty path, which running_executable then hands out.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}();

FileResult<void> replace_in(int dir, const std::string& name, std::string_view contents) {
  const auto old = Mirror::metadata_at(dir, name);
  if (!old) return std::unexpected(old.error());
  // Anything other than a regular file is refused with the store's regular-file text.
  if (!old->is_file()) return std::unexpected(FileError::other(std::string(store::kRegularFileRequiredText)));
  // The new program keeps who may run it, without the set-id bits.
  const mode_t mode = old->permissions & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  // The mode is applied exactly; for example, 04755 becomes 0755.
  return write_file_durably(dir, name, contents, {.mode = mode, .exact_mode = true});
}

}  // namespace

std::expected<void, std::string> replace_executable(const std::filesystem::path& target, std::string_view contents) {
  const auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format("remplacement de {}: {}", target.string(), cause));
  };
  const std::string name = target.filename().string();
  // A relative path, or one ending in a separator (which has an empty file name), is refused with
  // EINVAL's text before the disk is touched.
  if (!target.is_absolute() || name.empty()) return fail(os_error_text(EINVAL));
  // The folder's descriptor anchors the write, so the temporary file and the rename stay in the
  // target's folder.
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(os_error_text(errno));
  auto replaced = replace_in(dir.get(), name, contents);
  if (!replaced) return fail(replaced.error().text());
  return {};
}

const std::filesystem::path& running_executable() { return kRunningExecutable; }

}  // namespace vorlix::app
