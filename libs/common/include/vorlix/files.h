// The few file pieces every layer shares: an owned descriptor, the error a
// file operation gives, and a write that writes everything. Thread-safe (no
// shared state).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vorlix {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A file error: a system error keeping its errno, or a text of the caller's own.
class FileError {
 public:
  enum class Kind { Os, Other, InvalidData, WriteZero };

  static FileError os(int errnum);  // text "{} (os error {})"
  static FileError other(std::string text);
  static FileError invalid_utf8();  // InvalidData "stream did not contain valid UTF-8"
  static FileError write_zero();    // WriteZero "failed to write whole buffer"

  Kind kind() const { return kind_; }
  int os_code() const { return errno_; }  // 0 unless Kind::Os
  bool is_not_found() const;              // ENOENT
  bool is_already_exists() const;         // EEXIST
  const std::string& text() const { return text_; }

 private:
  FileError(Kind kind, int errnum, std::string text) : kind_(kind), errno_(errnum), text_(std::move(text)) {}
  Kind kind_;
  int errno_;
  std::string text_;
};

template <typename T>
using FileResult = std::expected<T, FileError>;

// Writes all of `data` at the descriptor's position, retrying short writes and
// EINTR; a write of nothing is WriteZero "failed to write whole buffer".
[[nodiscard]] FileResult<void> write_all(int fd, std::string_view data);

}  // namespace vorlix
