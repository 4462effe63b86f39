// Measures the first opening of a space store that is migrated from the older
// single-owner layout (open_account_context: VACUUM INTO a temporary file,
// flush, rename, flush of the folder, open_store's checks) against a plain
// copy of the same file flushed to disk, in the same run and folder. Prints
// the medians of a few rounds and their ratio.
//
// Usage: migration_bench [entries (default 100000)] [folder (default: a new temp folder)]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/accounts/account_context.h"
#include "app/accounts/keychain.h"
#include "vorlix/store/config.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Rounds per measure; with 5 the median is the third of the sorted times.
constexpr int kRounds = 5;
// Owner key of 64 'a' characters, written to both config keys and put into the target's file name,
// so the app store and the target path agree.
const std::string kOwner(64, 'a');

// No secret store is needed to open stores.
class NoKeychain final : public vorlix::app::Keychain {
 public:
  // Every lookup answers no_entry, so no secret is ever read.
  std::expected<std::string, vorlix::app::KeychainError> read_entry(const std::string&) const override {
    return std::unexpected(vorlix::app::KeychainError::no_entry());
  }
  // Deletion reports success without doing anything.
  std::expected<void, vorlix::app::KeychainError> delete_entry(const std::string&) const override { return {}; }
};

// A store of the older layout holding `count` entries, folded into its main file.
bool make_legacy(const std::string& path, int count) {
  auto store = vorlix::store::open_store(path);
  if (!store) return false;
  // The recursive CTE yields i from 0 to count - 1, one row each: for 100000 entries, that gives
  // 100 parent ids (i / 1000), folders dossier-000 to dossier-099, and two random 64-character
  // hashes per row.
  const std::string fill = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO entries(remote_id, item_type, parent_remote_id, name, rel_path, size_bytes, remote_updated_at, "
      "remote_hash, local_mtime_ns, local_size, local_hash) "
      "SELECT printf('%08x-0000-4000-8000-%012x', i, i), 'file', printf('%08x-0000-4000-8000-000000000000', i / 1000), "
      "printf('fichier-%06d.txt', i), printf('dossier-%03d/fichier-%06d.txt', i / 1000, i), 1000 + i, "
      "'2026-01-01T12:00:00.123456+00:00', hex(randomblob(32)), 1767268800000000000 + i, 1000 + i, "
      "hex(randomblob(32)) FROM n",
      count - 1);
  auto filled = (*store)->with_connection(
      [&](vorlix::store::Connection& conn) { return vorlix::store::execute_batch(conn, fill); });
  // Without the WAL checkpoint, rows left in the -wal file would be missed by plain_copy, which
  // copies the main file only.
  return filled && vorlix::store::checkpoint_wal(**store);
}

// copy_file, then fsync of the copy.
bool plain_copy(const std::string& from, const std::string& to) {
  std::error_code ec;
  // overwrite_existing lets the same destination be reused; a failed copy reports through ec
  // instead of throwing.
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) return false;
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  // A read-only descriptor is enough for fsync; the flush makes the baseline pay for reaching the
  // disk, as the migration does.
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return synced;
}

// Taken by value so the caller's list stays unsorted; for an even count it picks the upper of the
// two middle values.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void remove_store(const fs::path& path) {
  // Deletes the main file with its -wal, -shm and -journal files, so each round's opening starts
  // with no target on disk.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  fs::path dir;
  if (argc > 2) {
    dir = argv[2];
    fs::create_directories(dir);
  } else {
    std::string pattern = (fs::temp_directory_path() / "vorlix-migration-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which a writable data() allows since C++17.
    dir = ::mkdtemp(pattern.data());
  }
  const std::string legacy = (dir / "sync-personal.db").string();
  if (!make_legacy(legacy, count)) {
    fmt::print(stderr, "could not build the legacy store in {}\n", dir.string());
    return 1;
  }
  // value() throws if the app store cannot be opened.
  auto app_store = vorlix::store::open_store((dir / "state.db").string()).value();
  (void)vorlix::store::set_config(*app_store, "context_owner", kOwner);
  (void)vorlix::store::set_config(*app_store, "legacy_context_owner", kOwner);
  const fs::path target = dir / ("sync-" + kOwner + "-personal.db");
  const vorlix::app::SyncContext personal{std::nullopt, "Personnel", true, "/p"};

  std::vector<double> copy_ms, vacuum_ms, migrate_ms;
  // Each round times the plain copy, then VACUUM INTO alone, then the full opening, all three
  // reading the same legacy file.
  for (int round = 0; round < kRounds; ++round) {
    const fs::path copy = dir / "copie.db";
    auto start = Clock::now();
    if (!plain_copy(legacy, copy.string())) return 1;
    copy_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The copy is deleted so the next step writes a new file rather than replacing one.
    fs::remove(copy);

    start = Clock::now();
    if (!vorlix::store::vacuum_into(legacy, copy.string())) return 1;
    vacuum_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    fs::remove(copy);

    // A fresh AppState each round, sharing the same app store and folder.
    vorlix::app::AppState state(app_store, dir, std::make_shared<NoKeychain>());
    remove_store(target);
    start = Clock::now();
    if (auto opened = open_account_context(state, personal); !opened) {
      fmt::print(stderr, "open_account_context: {}\n", opened.error());
      return 1;
    }
    migrate_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Medians of five: copies of 40, 41, 39, 60 and 42 ms give 41 ms.
  const double copy = median_ms(copy_ms), migrate = median_ms(migrate_ms);
  fmt::print("legacy store: {} entries, {:.1f} MiB\n", count, fs::file_size(legacy) / 1048576.0);
  fmt::print("plain copy + fsync (baseline): {:.1f} ms (median of {})\n", copy, kRounds);
  fmt::print("VACUUM INTO alone (the copy step of the migration): {:.1f} ms\n", median_ms(vacuum_ms));
  fmt::print("migration (open_account_context): {:.1f} ms (median of {})\n", migrate, kRounds);
  // Ratio of the medians: 120 ms against 40 ms prints 3.00.
  fmt::print("ratio migration / copy: {:.2f}\n", migrate / copy);
  // A folder given on the command line is kept; only the temporary one made here is removed.
  if (argc <= 2) fs::remove_all(dir);
  return 0;
}
