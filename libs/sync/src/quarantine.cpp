#include "vorlix/sync/quarantine.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "vorlix/hash.h"
#include "vorlix/random.h"
#include "vorlix/sync/scan.h"

namespace vorlix::sync {
namespace {

// The last normal name of the path; empty when it ends in ".." or has none.
std::string_view last_name(std::string_view path) {
  std::string_view last;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return last == ".." ? std::string_view{} : last;
}

// At most 150 bytes, cut on a UTF-8 character boundary.
std::string_view cut_name(std::string_view name) {
  constexpr std::size_t kMax = 150;
  if (name.size() <= kMax) return name;
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// A version-4 UUID as 32 lower-case hexadecimal digits.
std::string uuid_v4_hex() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  return to_hex(bytes);
}

}  // namespace

store::FileResult<void> move_to_local_trash(const SyncEngine& engine, std::string_view path) {
  auto mirror = require_mirror(engine);
  if (!mirror) return std::unexpected(mirror.error());
  const std::string trash = join_rel_path(engine.root, ".vorlix/trash");
  if (auto made = mirror->create_dir_all(trash); !made) return made;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(now).count();
  const std::string name = fmt::format("{}-{}-{}", millis, uuid_v4_hex(), cut_name(last_name(path)));
  return mirror->rename_noreplace(path, join_rel_path(trash, name));
}

}  // namespace vorlix::sync
