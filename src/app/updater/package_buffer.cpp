/*
 * Implements the growable anonymous mapping behind PackageBuffer. append grows the mapping to a
 * multiple of 2 MiB, at least doubling it, then copies the bytes in; the destructor and move
 * assignment release it with munmap.
 */
#include "app/updater/package_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace vorlix::app {
namespace {

// 2 << 20 bytes is 2 MiB, the huge-page size that capacities are rounded up to.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Rounds up to the next multiple of 2 MiB; for example, 3 MiB becomes 4 MiB.
std::size_t round_up(std::size_t n) { return (n + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

PackageBuffer& PackageBuffer::operator=(PackageBuffer&& other) noexcept {
  if (this != &other) {
    // The current mapping moves into a temporary whose destructor unmaps it when this block ends,
    // after other's fields have been taken.
    PackageBuffer dropped(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PackageBuffer::~PackageBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

bool PackageBuffer::append(std::string_view bytes) {
  // size_ never exceeds capacity_, so the subtraction cannot wrap.
  if (bytes.size() > capacity_ - size_) {
    // Refuses totals near the type's limit, so that neither the doubling nor the rounding up can
    // overflow.
    if (size_ > SIZE_MAX / 4 || bytes.size() > SIZE_MAX / 4 - size_) return false;
    // Example: 5 MiB stored in a 6 MiB mapping, plus 2 MiB more, gives round_up(max(7, 12)) = 12
    // MiB.
    const std::size_t capacity = round_up(std::max(size_ + bytes.size(), capacity_ * 2));
    void* grown = data_ == nullptr
                      ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    // On failure data_ and capacity_ are left as they were, and a failed mremap leaves the old
    // mapping in place, so the bytes already stored stay valid.
    if (grown == MAP_FAILED) return false;
    ::madvise(grown, capacity, MADV_HUGEPAGE);  // only a hint: without it pages are small
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace vorlix::app
