// Cryptographically secure random bytes (libsodium). Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace vorlix {

// `n` random bytes.
std::string random_bytes(std::size_t n);
// `n_bytes` random bytes as 2 * n_bytes lower-case hexadecimal digits.
std::string random_hex(std::size_t n_bytes);

}  // namespace vorlix
