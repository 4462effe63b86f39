#include "vorlix/random.h"

#include <sodium.h>

#include <cstdlib>

#include "vorlix/hash.h"

namespace vorlix {
namespace {

void ensure_sodium() {
  // sodium_init is itself safe to call from several threads; the static makes
  // it run once. Without a working generator no secret can be made: stop.
  static const int rc = sodium_init();
  if (rc < 0) std::abort();
}

}  // namespace

std::string random_bytes(std::size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string random_hex(std::size_t n_bytes) { return to_hex(random_bytes(n_bytes)); }

}  // namespace vorlix
