// Memory for a downloaded package, up to the 1 GiB cap. One anonymous mapping
// that grows in place (mremap: never two copies at once, whatever the length
// announced or not) and asks for transparent huge pages, so that filling it
// faults once per 2 MiB instead of once per 4 KiB page. Memory is committed
// only as bytes arrive, never for a length a server merely announces.
// Move-only; one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace vorlix::app {

class PackageBuffer {
 public:
  PackageBuffer() = default;
  PackageBuffer(PackageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PackageBuffer& operator=(PackageBuffer&& other) noexcept;
  PackageBuffer(const PackageBuffer&) = delete;
  PackageBuffer& operator=(const PackageBuffer&) = delete;
  ~PackageBuffer();

  // Adds `bytes` at the end; false (nothing added) when the system refuses the memory.
  [[nodiscard]] bool append(std::string_view bytes);
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vorlix::app
