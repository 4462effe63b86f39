/*
 * Holds file-descriptor ownership and a small error type for file operations. FileError tags each
 * failure as an OS error carrying its errno and text, invalid data, a zero-length write, or a
 * free-text error. write_all pushes a whole buffer through write(2) and reports failures as
 * FileError.
 */
#include "vorlix/files.h"

#include <unistd.h>

#include <cerrno>

#include "vorlix/errors.h"

namespace vorlix {

void UniqueFd::reset(int fd) {
  // Closes the descriptor held so far, if any, before taking the new one. A negative value means
  // nothing is held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

FileError FileError::os(int errnum) { return {Kind::Os, errnum, os_error_text(errnum)}; }
FileError FileError::other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
FileError FileError::invalid_utf8() { return {Kind::InvalidData, 0, std::string(kInvalidUtf8Text)}; }
FileError FileError::write_zero() { return {Kind::WriteZero, 0, std::string(kWriteZeroText)}; }
// Only OS errors carry an errno, so the other kinds are never "not found", even when their text
// says so.
bool FileError::is_not_found() const { return kind_ == Kind::Os && errno_ == ENOENT; }
bool FileError::is_already_exists() const { return kind_ == Kind::Os && errno_ == EEXIST; }

FileResult<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A write interrupted by a signal is retried with the same remaining data.
      if (errno == EINTR) continue;
      return std::unexpected(FileError::os(errno));
    }
    // A write of 0 bytes would make no progress and loop forever, so it is reported as its own
    // error.
    if (n == 0) return std::unexpected(FileError::write_zero());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vorlix
