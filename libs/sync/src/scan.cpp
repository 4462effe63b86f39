#include "vorlix/sync/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <chrono>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "held_hashes.h"
#include "rel_path.h"
#include "vorlix/api/hash_file.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/sync/filters.h"
#include "vorlix/sync/names.h"
#include "vorlix/time.h"
#include "vorlix/unicode.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kLogTarget = "vorlix_sync::engine";

constexpr std::array<std::string_view, 13> kForbiddenSuffixes = {
    ".app", ".bat", ".cmd", ".com", ".dll", ".dmg", ".exe", ".msi", ".ps1", ".scr", ".sh", ".so", ".vbs"};

bool is_forbidden_file_type(std::string_view rel_path) {
  const std::string lower = to_lower_full(rel_path);
  return std::ranges::any_of(kForbiddenSuffixes, [&](std::string_view s) { return lower.ends_with(s); });
}

constexpr std::string_view kForbiddenTypeDetail = "type de fichier interdit";
constexpr std::string_view kRefusedNameDetail = "nom non synchronisable — renommez-le pour l’envoyer";

bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

store::FileError cancelled_error() { return store::FileError::other("SYNC_CANCELLED"); }

// A listing's time is not optional: before the epoch is 0, beyond int64 is clamped.
std::int64_t listing_mtime_ns(const store::Metadata& m) { return m.mtime_sec < 0 ? 0 : clamp_ns(m.mtime_sec, m.mtime_nsec); }

// Why the walk leaves an entry out of the listing. Whatever it leaves out is
// neither sent nor read as gone: a tracked path among them keeps its tracked
// values through the presence check.
enum class WalkSkip {
  no,
  // Links (never followed), special files and ignored names.
  not_synchronised,
  // A name the service's side could never hand back to a device: sent, it would
  // come back refused by every pass's change feed.
  refused_name,
};

WalkSkip walk_skip(std::string_view name, const store::Metadata& meta) {
  if (is_ignored_name(name) || meta.is_symlink() || !(meta.is_dir() || meta.is_file())) {
    return WalkSkip::not_synchronised;
  }
  if (!is_valid_name(name)) return WalkSkip::refused_name;
  return WalkSkip::no;
}

// One "blocked" row per untracked path (a repeat of the newest row writes nothing).
void report_blocked(store::Store& store, std::string_view path, std::string_view detail) {
  (void)store::log_activity_if_changed(store, "blocked", path, std::string("up"), std::string(detail));
}

bool unchanged_since_tracked(const BaseEntry& b, const ListedEntry& listed) {
  return b.local_size && *b.local_size >= 0 && static_cast<std::uint64_t>(*b.local_size) == listed.size &&
         b.local_mtime_ns && *b.local_mtime_ns == listed.mtime_ns;
}

std::expected<std::string, SyncError> hash_listed_file(SyncEngine& engine, const std::string& path,
                                                       const ListedEntry& listed) {
  auto mirror = require_mirror(engine);
  if (!mirror) return std::unexpected(mirror.error().text());
  auto file = mirror->open_file(path);
  if (!file) return std::unexpected(fmt::format("lecture {}: {}", path, file.error().text()));
  auto hash = api::hash_file(std::move(*file), engine.cancel_flag);
  if (!hash) return std::unexpected(sync_error_from_api(hash.error()));
  auto stored = engine.scan_hashes.write(
      [&](std::map<std::string, ScannedHash>& m) { m.insert_or_assign(path, ScannedHash{listed.size, listed.mtime_ns, *hash}); });
  if (!stored) return std::unexpected(stored.error());
  return std::move(*hash);
}

// Some folder of `path` is a regular file in the view (a link there is not:
// what lies behind it is not known to be gone).
bool under_a_file(const LocalView& view, std::string_view path) {
  bool file = false;
  // The nearest folder of the path that the view holds decides.
  nearest_folder_where(path, [&](std::string_view folder) {
    const auto it = view.find(std::string(folder));
    file = it != view.end() && !it->second.is_dir;
    return it != view.end();
  });
  return file;
}

// Looks at tracked paths on disk one by one, as Mirror::symlink_metadata
// does, but keeps the folder it opened for the next path: tracked paths come
// in path order, so siblings share one open of their folder (or one failure
// to open it) and each path costs one metadata read of its own.
class TrackedPathLook {
 public:
  explicit TrackedPathLook(store::Mirror mirror) : mirror_(std::move(mirror)) {}

  store::FileResult<store::Metadata> operator()(std::string_view path) {
    const std::string_view folder = parent_path(path);
    if (!opened_ || folder != folder_) {
      folder_.assign(folder);
      opened_ = open_folder();
    }
    if (!*opened_) return std::unexpected(opened_->error());
    return store::Mirror::metadata_at((*opened_)->get(), std::string(last_name(path)), mirror_.calls());
  }

 private:
  store::FileResult<store::UniqueFd> open_folder() const {
    auto names = mirror_.split_path(folder_);
    if (!names) return std::unexpected(names.error());
    return store::Mirror::open_dirs(mirror_.root_fd(), *names, false);
  }

  store::Mirror mirror_;
  std::string folder_;
  std::optional<store::FileResult<store::UniqueFd>> opened_;
};

// Tracked paths missing from the view each get a look on disk of their own,
// made after the walk: a name missing only while the walk read its folder (an
// editor saving by moving the old file aside) is back by then. Only "not
// found", or a regular file where a folder of the path stood (a tracked
// folder replaced by a file: else every pass would fail on it for good),
// makes one absent; a link, a special file or anything the walk skipped keeps
// its tracked values.
std::expected<void, std::string> check_tracked_presence(const SyncEngine& engine, const BaseView& base,
                                                        LocalView& view) {
  // The folded keys of the view are needed only once a tracked path is missing.
  std::optional<std::unordered_set<std::string>> keys;
  // Tracked folders found missing (views into `base`): what they held is missing too, unasked.
  std::unordered_set<std::string_view> gone;
  std::optional<TrackedPathLook> look;
  auto seen = view.begin();
  for (const auto& [path, b] : base) {
    // Both maps are in path order: one forward walk finds each item (one added below lies behind it).
    while (seen != view.end() && seen->first < path) ++seen;
    if (seen != view.end() && seen->first == path) continue;
    if (!keys) {
      keys.emplace();
      keys->reserve(view.size());
      for (const auto& [seen, entry] : view) keys->insert(collision_key(seen));
    }
    if (keys->contains(collision_key(path)) || is_strictly_under_any(gone, path)) continue;
    if (!look) {
      auto mirror = require_mirror(engine);
      if (!mirror) return std::unexpected(mirror.error().text());
      look.emplace(std::move(*mirror));
    }
    auto meta = (*look)(path);
    if (meta) {
      const std::int64_t size = std::max<std::int64_t>(b.local_size.value_or(0), 0);
      view.emplace(path, LocalEntry{b.local_hash, static_cast<std::uint64_t>(size), b.local_mtime_ns.value_or(0),
                                    b.is_folder, meta->ino});
    } else if (meta.error().is_not_found()) {
      if (b.is_folder) gone.insert(path);
    } else if (!(meta.error().os_code() == ENOTDIR && under_a_file(view, path))) {
      return std::unexpected(fmt::format("chemin suivi inaccessible {}: {}", path, meta.error().text()));
    }
  }
  return {};
}

// The sizes of the tracked files that may have left their own path: missing
// there, or another file standing there. Only a file of one of these sizes can
// be such a file, moved here into a held copy.
std::unordered_set<std::uint64_t> sizes_that_may_have_moved(const BaseView& base, const Listing& listing) {
  std::unordered_set<std::uint64_t> sizes;
  for (const auto& [path, b] : base) {
    if (b.is_folder || !b.local_size || *b.local_size < 0) continue;
    const auto at = listing.find(path);
    if (at == listing.end() || at->second.is_dir || !unchanged_since_tracked(b, at->second)) {
      sizes.insert(static_cast<std::uint64_t>(*b.local_size));
    }
  }
  return sizes;
}

// The hashes of the files of held copies that no row records. Their only
// reader is the search for a tracked file moved into a copy, so such a file is
// read only when a tracked file missing here has its size, and what was read
// is remembered across passes, with the size and time that prove it (a time
// safely in the past, as for a row).
class HeldFileHashes {
 public:
  HeldFileHashes(const BaseView& base, const Listing& listing, std::int64_t proved_before)
      : sizes_(sizes_that_may_have_moved(base, listing)), proved_before_(proved_before) {}

  std::expected<void, std::string> load(store::Store& store) {
    auto read = load_held_hashes(store);
    if (!read) return std::unexpected(read.error());
    before_ = std::move(*read);
    return {};
  }

  // Whether the file must be read: a tracked file missing here has its size, and nothing remembered proves it.
  bool needs_reading(const std::string& path, const ListedEntry& listed) const {
    return sizes_.contains(listed.size) && !remembered(path, listed);
  }
  // Its hash as remembered, when it is still of the size and time it had then.
  std::optional<std::string> remembered(const std::string& path, const ListedEntry& listed) const {
    const auto at = before_.find(path);
    if (at == before_.end() || at->second.size != listed.size || at->second.mtime_ns != listed.mtime_ns) {
      return std::nullopt;
    }
    return at->second.hash;
  }
  void keep(const std::string& path, const ListedEntry& listed, const std::string& hash) {
    if (listed.mtime_ns < proved_before_) kept_.insert_or_assign(path, ScannedHash{listed.size, listed.mtime_ns, hash});
  }
  // What is still true is remembered, the rest forgotten; written only when it changed.
  std::expected<void, std::string> save(store::Store& store) const {
    if (kept_ == before_) return {};
    return save_held_hashes(store, kept_);
  }

 private:
  std::unordered_set<std::uint64_t> sizes_;
  std::int64_t proved_before_;
  HeldHashes before_;
  HeldHashes kept_;
};

// What the walk lists for a folder or file that walk_skip keeps.
ListedEntry listed_entry(const store::Metadata& meta) {
  if (meta.is_dir()) return ListedEntry{0, listing_mtime_ns(meta), true, meta.ino};
  return ListedEntry{static_cast<std::uint64_t>(meta.size), listing_mtime_ns(meta), false, meta.ino};
}

}  // namespace

store::FileResult<void> scan_mirror_tree(const WalkHandle& walk, const std::string& folder, WalkFindings& found,
                                         const std::atomic<bool>* cancel) {
  if (cancelled(cancel)) return std::unexpected(cancelled_error());
  auto names = walk.mirror.split_path(folder);
  if (!names) return std::unexpected(names.error());
  store::FileResult<std::vector<store::DirEntry>> entries;
  {
    auto fd = store::Mirror::open_dirs(walk.root.get(), *names, false);
    if (!fd) return std::unexpected(fd.error());
    entries = store::Mirror::read_dir_fd(fd->get(), cancel, walk.mirror.calls());
  }  // the folder is closed before its subfolders are walked
  // The reader stops at the flag with its own error; the walk says why.
  if (!entries) return std::unexpected(cancelled(cancel) ? cancelled_error() : entries.error());
  for (const auto& [name, meta] : *entries) {
    if (cancelled(cancel)) return std::unexpected(cancelled_error());
    const bool ascii = std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii && !is_valid_utf8(name)) {
      // The pass fails on this one name: the user must be able to find it to rename it.
      logf(LogLevel::Warn, kLogTarget,
           "nom non-UTF8 dans le dossier {} : {} — renommez-le pour que la synchronisation reprenne",
           join_rel_path(walk.mirror.root_path(), folder), name);
      return std::unexpected(store::FileError::other("nom non-UTF8 dans le miroir"));
    }
    std::string child = child_rel_path(folder, name);
    if (const WalkSkip skip = walk_skip(name, meta); skip != WalkSkip::no) {
      if (skip == WalkSkip::refused_name) found.refused.push_back(std::move(child));
      continue;
    }
    const auto at = found.listing.insert_or_assign(std::move(child), listed_entry(meta)).first;
    if (at->second.is_dir) {
      if (auto sub = scan_mirror_tree(walk, at->first, found, cancel); !sub) return sub;
    }
  }
  return {};
}

namespace {

// A walk's own handle on the engine's folder.
std::expected<WalkHandle, std::string> open_walk(const SyncEngine& engine) {
  auto mirror = require_mirror(engine);
  if (!mirror) return std::unexpected(mirror.error().text());
  const int dup = ::fcntl(mirror->root_fd(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return std::unexpected(store::FileError::os(errno).text());
  return WalkHandle{std::move(*mirror), store::UniqueFd(dup)};
}

}  // namespace

std::expected<Listing, std::string> walk_folder(const SyncEngine& engine, const std::string& folder) {
  auto walk = open_walk(engine);
  if (!walk) return std::unexpected(walk.error());
  WalkFindings found;
  if (auto walked = scan_mirror_tree(*walk, folder, found, engine.cancel_flag.get()); !walked) {
    return std::unexpected(walked.error().text());
  }
  return std::move(found.listing);
}

std::expected<LocalWalk, SyncError> walk_local_tree(const SyncEngine& engine) {
  auto opened = open_walk(engine);
  if (!opened) return std::unexpected(opened.error());
  const WalkHandle& walk = *opened;

  LocalWalk result;
  // Taken before the walk: a file time safely older than this cannot be shared by a write the hash missed.
  result.proved_before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(system_clock().now().time_since_epoch()).count() -
      kRacyMarginSeconds * 1'000'000'000;
  try {
    if (auto walked = scan_mirror_tree(walk, "", result.found, engine.cancel_flag.get()); !walked) {
      // The walk stops with cancelled_error() only once the flag is set, and the flag stays set for the pass.
      std::string text = fmt::format("scan: {}", walked.error().text());
      if (cancelled(engine.cancel_flag.get())) return std::unexpected(SyncError::cancelled(std::move(text)));
      return std::unexpected(std::move(text));
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("tâche scan: {}", e.what()));
  }
  return result;
}

std::expected<LocalView, SyncError> scan_local_tree(SyncEngine& engine, const BaseView& base) {
  if (auto c = checkpoint(engine, "scan", std::nullopt, 0, 0); !c) return std::unexpected(c.error());
  auto walked = walk_local_tree(engine);
  if (!walked) return std::unexpected(walked.error());
  return finish_local_scan(engine, base, std::move(*walked));
}

std::expected<LocalView, SyncError> finish_local_scan(SyncEngine& engine, const BaseView& base, LocalWalk walk,
                                                     const BaseView& set_aside,
                                                     const std::vector<std::string>& held_copies) {
  Listing& listing = walk.found.listing;
  if (auto cleared = engine.scan_hashes.write([](auto& m) { m.clear(); }); !cleared) {
    return std::unexpected(cleared.error());
  }
  std::optional<HeldFileHashes> held_hashes;
  if (!held_copies.empty()) {
    held_hashes.emplace(base, listing, walk.proved_before);
    if (auto loaded = held_hashes->load(*engine.store); !loaded) return std::unexpected(loaded.error());
  }
  LocalView view;
  std::vector<store::CheckedEntry> proved;  // racily clean rows whose content the hash proved
  const std::uint64_t total = listing.size();
  auto tracked = base.begin();
  auto held = set_aside.begin();
  for (std::uint64_t index = 0; !listing.empty(); ++index) {
    // The listing is consumed in path order, the base's order: one forward walk finds each tracked
    // entry. Its keys move into the view.
    auto node = listing.extract(listing.begin());
    std::string& path = node.key();
    const ListedEntry listed = node.mapped();
    if (auto c = checkpoint(engine, "scan", path, index, total); !c) return std::unexpected(c.error());
    while (tracked != base.end() && tracked->first < path) ++tracked;
    while (held != set_aside.end() && held->first < path) ++held;
    const BaseEntry* b = tracked != base.end() && tracked->first == path ? &tracked->second : nullptr;
    if (!listed.is_dir && b == nullptr && is_forbidden_file_type(path)) {
      report_blocked(*engine.store, path, kForbiddenTypeDetail);
      continue;
    }
    // The row that recorded the file: tracked, or set aside with its excluded folder's copy.
    const BaseEntry* row = b ? b : held != set_aside.end() && held->first == path ? &held->second : nullptr;
    const bool same_stat = row && unchanged_since_tracked(*row, listed);
    const bool held_unrecorded = held_hashes && !row && !listed.is_dir && is_excluded_path(held_copies, path);
    if (held_unrecorded && !held_hashes->needs_reading(path, listed)) {
      auto hash = held_hashes->remembered(path, listed);
      if (hash) held_hashes->keep(path, listed, *hash);
      view.emplace_hint(view.end(), std::move(path),
                        LocalEntry{std::move(hash), listed.size, listed.mtime_ns, false, listed.ino});
      continue;
    }
    if (listed.is_dir || (same_stat && !row->racily_clean)) {
      // A held file's hash is read by the matching of what moved into its copy.
      std::optional<std::string> hash = b || listed.is_dir ? std::nullopt : row->local_hash;
      view.emplace_hint(view.end(), std::move(path),
                        LocalEntry{std::move(hash), listed.size, listed.mtime_ns, listed.is_dir, listed.ino});
      continue;
    }
    if (auto c = checkpoint(engine, "hash", path, index, total); !c) return std::unexpected(c.error());
    auto hash = hash_listed_file(engine, path, listed);
    if (!hash) return std::unexpected(hash.error());
    if (held_unrecorded) held_hashes->keep(path, listed, *hash);
    if (same_stat && row->local_hash == *hash && listed.mtime_ns < walk.proved_before) {
      proved.push_back({row->remote_id, listed.mtime_ns, static_cast<std::int64_t>(listed.size), *hash});
    }
    view.emplace_hint(view.end(), std::move(path),
                      LocalEntry{std::move(*hash), listed.size, listed.mtime_ns, false, listed.ino});
  }
  for (const std::string& path : walk.found.refused) {
    if (!base.contains(path)) report_blocked(*engine.store, path, kRefusedNameDetail);
  }
  if (auto present = check_tracked_presence(engine, base, view); !present) {
    return std::unexpected(present.error());
  }
  (void)store::refresh_entry_record_times(*engine.store, proved);
  if (held_hashes) {
    if (auto saved = held_hashes->save(*engine.store); !saved) return std::unexpected(saved.error());
  }
  return view;
}

std::expected<void, std::string> mark_racily_clean(store::Store& store, BaseView& base, BaseView& set_aside) {
  auto ids = store::racily_clean_entry_ids(store, kRacyMarginSeconds);
  if (!ids) return std::unexpected(ids.error().text());
  if (ids->empty()) return {};
  const std::set<std::string> racy(ids->begin(), ids->end());
  for (BaseView* view : {&base, &set_aside}) {
    for (auto& [path, entry] : *view) entry.racily_clean = racy.contains(entry.remote_id);
  }
  return {};
}

bool holds_ignored_name(std::string_view rel_path) {
  while (true) {
    const auto slash = rel_path.find('/');
    if (is_ignored_name(rel_path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    rel_path.remove_prefix(slash + 1);
  }
}

bool forget_ignored_entry(const SyncEngine& engine, const store::Entry& entry) {
  if (!holds_ignored_name(entry.rel_path)) return true;
  (void)store::delete_entry(*engine.store, entry.remote_id);
  return false;
}

std::string join_rel_path(std::string_view base, std::string_view rel) {
  std::string out(base);
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    if (!part.empty()) {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::int64_t> timespec_to_ns(std::int64_t seconds, std::uint64_t nanoseconds) {
  if (nanoseconds >= 1'000'000'000 || seconds < 0) return std::nullopt;
  return vorlix::timespec_to_ns(seconds, static_cast<std::int64_t>(nanoseconds));
}

std::optional<std::int64_t> metadata_mtime_ns(const store::Metadata& metadata) {
  if (metadata.mtime_nsec < 0) return std::nullopt;
  return timespec_to_ns(metadata.mtime_sec, static_cast<std::uint64_t>(metadata.mtime_nsec));
}

bool unchanged_since_row(const store::Entry& row, const store::Metadata& metadata) {
  return row.local_size && *row.local_size == metadata.size && row.local_mtime_ns == metadata_mtime_ns(metadata);
}

}  // namespace vorlix::sync
