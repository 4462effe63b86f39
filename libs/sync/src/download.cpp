#include "vorlix/sync/download.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "rel_path.h"
#include "vorlix/api/download.h"
#include "vorlix/api/hash_file.h"
#include "vorlix/hash.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/conflict_copy.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/local_moves.h"
#include "vorlix/sync/quarantine.h"
#include "vorlix/sync/scan.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kLogTarget = "vorlix_sync::engine";
constexpr std::string_view kPartialSuffix = ".part";

using Failure = std::unexpected<std::string>;

Failure failure(std::string_view context, const store::FileError& error) {
  return Failure(fmt::format("{}: {}", context, error.text()));
}

std::string partial_path(std::string_view name) { return fmt::format("{}/{}", kPartialDir, name); }

// Whether `name` is of the shape partial_file_name gives: 64 and 16 lower-case
// hexadecimal digits around a dot, then the suffix. Files of other shapes in
// the folder are not this step's to remove.
bool has_partial_shape(std::string_view name) {
  constexpr std::size_t kItemDigits = 64, kVersionDigits = 16;
  if (name.size() != kItemDigits + 1 + kVersionDigits + kPartialSuffix.size() || !name.ends_with(kPartialSuffix) ||
      name[kItemDigits] != '.')
    return false;
  const auto hex = [](std::string_view digits) {
    return std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  return hex(name.substr(0, kItemDigits)) && hex(name.substr(kItemDigits + 1, kVersionDigits));
}

// The partial file name of `remote_id` at the version `remote` describes,
// checked against `expected_hash`; none without a size to download.
std::optional<std::string> partial_name_of(const RemoteView& remote, const std::string& remote_id,
                                           const std::optional<std::string>& expected_hash) {
  const auto it = remote.find(remote_id);
  if (it == remote.end() || !it->second.size) return std::nullopt;
  return partial_file_name(remote_id, it->second.updated_at, *it->second.size, expected_hash);
}

// The partial file names of the files `remote` holds, each at the version it
// describes (the plan downloads an item checked against the hash it gives).
std::set<std::string> partials_of(const RemoteView& remote) {
  std::set<std::string> names;
  for (const auto& [remote_id, item] : remote) {
    if (!item.is_dir && !item.deleted && item.size) {
      names.insert(partial_file_name(remote_id, item.updated_at, *item.size, item.hash));
    }
  }
  return names;
}

// The partial file, opened for reading and writing, created when missing, never
// truncated; a file planted at its name with another link or owner is replaced.
std::expected<store::UniqueFd, std::string> open_partial(const store::Mirror& mirror, std::string_view name) {
  auto parent = mirror.open_parent(partial_path(name));
  if (!parent) return Failure(parent.error().text());
  auto file = store::Mirror::open_private_read_write_at(parent->dir.get(), parent->name, mirror.calls());
  if (!file) {
    if (file.error().kind() == store::FileError::Kind::Other) return Failure("fichier temporaire ordinaire requis");
    return Failure(file.error().text());
  }
  return std::move(*file);
}

// The row of the place: the item's own row at this path, or the row of a
// file the service has since deleted. Store failures count as no row.
std::optional<store::Entry> tracked_row_of_place(const SyncEngine& engine, const std::string& remote_id,
                                                 const std::string& rel_path, const RemoteView& remote) {
  if (auto own = store::entry_by_id(*engine.store, remote_id); own && *own && (*own)->rel_path == rel_path)
    return **own;
  auto at_path = store::entry_by_path(*engine.store, rel_path);
  if (!at_path || !*at_path) return std::nullopt;
  const auto it = remote.find((*at_path)->remote_id);
  if (it != remote.end() && it->second.deleted) return **at_path;
  return std::nullopt;
}

// Sets the local file at `rel_path`, as `seen` there, aside under a
// conflict-copy name; `why` opens the log line.
std::expected<void, std::string> set_aside_as_conflict_copy(ApplyStep& step, const store::Mirror& mirror,
                                                            const std::string& rel_path, const store::Metadata& seen,
                                                            std::string_view why) {
  auto copy = move_to_conflict_copy(step.engine, mirror, rel_path);
  if (!copy) return Failure(copy.error());
  step.set_aside.add(rel_path, *copy, seen);
  logf(LogLevel::Info, kLogTarget, "{} {} — copie de conflit {}", rel_path, why, *copy);
  (void)store::log_activity(*step.engine.store, "conflict", rel_path, std::nullopt, *copy);
  return {};
}

// Clears the place `row` named, which the item leaves for where its download
// put it. Only its copy unchanged since the row goes to the quarantine:
// anything else (edited here, a folder made here) goes aside as a conflict
// copy, sent up next pass, so that what the person changed never lies only
// in the quarantine.
std::expected<void, std::string> clear_old_place(ApplyStep& step, const store::Mirror& mirror,
                                                 const store::Entry& row) {
  auto seen = mirror.symlink_metadata(row.rel_path);
  if (!seen) {
    if (seen.error().is_not_found()) return {};
    return failure("conservation de l'ancien emplacement", seen.error());
  }
  if (!seen->is_file() || !unchanged_since_row(row, *seen)) {
    return set_aside_as_conflict_copy(step, mirror, row.rel_path, *seen, "modifié depuis sa dernière synchronisation");
  }
  if (auto kept = quarantine_if_present(step.engine, row.rel_path); !kept)
    return failure("conservation de l'ancien emplacement", kept.error());
  return {};
}

// Called when making the folders of `rel_path` met a file. A file that no row
// stands for holds the name of one of those folders: the item (a file or a
// folder) comes into a folder the service holds under a name this device
// leaves out (a case twin of a tracked item), and the user's file there is
// held back under that name. It goes aside under a conflict-copy name, sent
// next pass, so the folder can be made; else every pass would fail on it. A
// tracked file in the way is left to its own action.
std::expected<void, std::string> clear_untracked_file_from_folders(ApplyStep& step, const store::Mirror& mirror,
                                                                   std::string_view rel_path) {
  const std::optional<std::string> in_the_way = file_holding_a_folder_of(mirror, rel_path);
  if (!in_the_way) return {};
  auto row = store::entry_by_path(*step.engine.store, *in_the_way);
  if (!row) return Failure(row.error().text());
  if (*row) return {};
  auto seen = mirror.symlink_metadata(*in_the_way);
  if (!seen) return Failure(seen.error().text());
  return set_aside_as_conflict_copy(step, mirror, *in_the_way, *seen, "à la place d’un dossier à créer");
}

// Moves the complete partial file to `rel_path` without ever losing the local
// file found there; its row waits in `step.placed` for the folder's flush.
std::expected<void, std::string> place_file(ApplyStep& step, const std::string& remote_id,
                                            const std::string& rel_path, const std::optional<std::string>& hash,
                                            const std::string& partial) {
  SyncEngine& engine = step.engine;
  const RemoteView& remote = step.remote;
  auto mirror = require_mirror(engine);
  if (!mirror) return Failure(mirror.error().text());
  if (auto made = make_folders_of(step, *mirror, rel_path); !made) return made;
  // Only a missing item counts as absent: any other failure to look at the place stops here.
  auto found = mirror->symlink_metadata(rel_path);
  if (!found && !found.error().is_not_found()) return Failure(found.error().text());
  if (found) {
    const std::optional<store::Entry> tracked = tracked_row_of_place(engine, remote_id, rel_path, remote);
    auto now = mirror->symlink_metadata(rel_path);
    if (!now && !now.error().is_not_found()) return Failure(now.error().text());
    // Gone since the first look: with a row, the copy's rename fails and the download is retried.
    const bool set_aside = now ? !tracked || !unchanged_since_row(*tracked, *now) : tracked.has_value();
    if (set_aside) {
      const store::Metadata& seen = now ? *now : *found;
      if (auto ok = set_aside_as_conflict_copy(step, *mirror, rel_path, seen, "modifié pendant le téléchargement");
          !ok)
        return ok;
    }
  }
  auto last = mirror->symlink_metadata(rel_path);
  if (last) {
    if (auto kept = move_to_local_trash(engine, rel_path); !kept)
      return failure("conservation avant remplacement", kept.error());
  } else if (!last.error().is_not_found()) {
    return Failure(last.error().text());
  }
  if (auto renamed = mirror->rename_noreplace(partial, rel_path); !renamed)
    return failure("rename final", renamed.error());
  // Another item's row here goes at once: later downloads of the bucket judge
  // the places by the rows. Only this item's own row waits for the flush.
  if (auto released = release_entry_path(step, rel_path, remote_id); !released) return released;
  if (auto own = store::entry_by_id(*engine.store, remote_id); own && *own && (*own)->rel_path != rel_path) {
    if (auto cleared = clear_old_place(step, *mirror, **own); !cleared) return cleared;
  }
  if (!remote.contains(remote_id)) return Failure("état distant manquant");
  step.placed.push_back({remote_id, rel_path, hash});
  return {};
}

// The hash to record for the file downloaded into `partial`: the service's,
// which the download checked, else the one read from the file, so that its
// row never records its content by its size alone (the pairing of renames
// and the waits for what a pass set aside compare hashes).
std::expected<std::optional<std::string>, std::string> downloaded_hash(const SyncEngine& engine,
                                                                       const store::Mirror& mirror,
                                                                       const std::string& partial,
                                                                       const std::optional<std::string>& expected) {
  if (expected && !expected->empty()) return expected;
  auto file = mirror.open_file(partial);
  if (!file) return Failure(file.error().text());
  auto hash = api::hash_file(std::move(*file), engine.cancel_flag);
  if (!hash) return Failure(hash.error().text());
  return std::optional<std::string>(std::move(*hash));
}

// A placed file whose row could not be written: its change is replayed next pass.
void keep_unrecorded(ApplyStep& step, const PlacedFile& file, const std::string& why) {
  logf(LogLevel::Warn, kLogTarget, "download {}: {}", file.rel_path, why);
  (void)store::log_activity_if_changed(*step.engine.store, "error", file.rel_path, std::string("down"), why);
  step.defer(file.remote_id);
}

}  // namespace

std::expected<void, std::string> make_folders_of(ApplyStep& step, const store::Mirror& mirror,
                                                 std::string_view rel_path) {
  auto made = create_parent_folders(mirror, rel_path);
  if (!made && made.error().os_code() == ENOTDIR) {
    if (auto cleared = clear_untracked_file_from_folders(step, mirror, rel_path); !cleared) return cleared;
    made = create_parent_folders(mirror, rel_path);
  }
  if (!made) return Failure(made.error().text());
  return {};
}

std::string partial_file_name(std::string_view remote_id, std::string_view updated_at, std::uint64_t size,
                              const std::optional<std::string>& expected_hash) {
  const std::string version = fmt::format("{}\n{}\n{}", updated_at, size, expected_hash.value_or(""));
  return fmt::format("{}.{}{}", sha256_hex(remote_id), sha256_hex(version).substr(0, 16), kPartialSuffix);
}

std::expected<void, std::string> release_entry_path(ApplyStep& step, std::string_view rel_path,
                                                    std::string_view remote_id) {
  auto row = store::entry_by_path(*step.engine.store, rel_path);
  if (!row) return Failure(row.error().text());
  if (*row && (*row)->remote_id != remote_id) {
    if (auto ok = store::delete_entry(*step.engine.store, (*row)->remote_id); !ok) return Failure(ok.error().text());
    step.displaced_ids.insert((*row)->remote_id);
  }
  return {};
}

std::expected<void, std::string> record_synced_file(ApplyStep& step, const std::string& remote_id,
                                                    const RemoteItem& item, const std::string& rel_path,
                                                    const std::optional<std::string>& hash) {
  if (auto ok = release_entry_path(step, rel_path, remote_id); !ok) return ok;
  SyncEngine& engine = step.engine;
  auto mirror = require_mirror(engine);
  if (!mirror) return Failure(mirror.error().text());
  auto meta = mirror->symlink_metadata(rel_path);
  const store::Entry row = synced_file_row(remote_id, item, rel_path, meta ? &*meta : nullptr, hash);
  if (auto ok = store::upsert_entry(*engine.store, row); !ok) return Failure(ok.error().text());
  return {};
}

store::Entry synced_file_row(const std::string& remote_id, const RemoteItem& item, const std::string& rel_path,
                             const store::Metadata* local, const std::optional<std::string>& hash) {
  store::Entry row;
  row.remote_id = remote_id;
  row.item_type = "file";
  row.parent_remote_id = item.parent_id;
  row.name = item.name;
  row.rel_path = rel_path;
  if (local) {
    row.size_bytes = local->size;
    row.local_size = local->size;
    row.local_mtime_ns = metadata_mtime_ns(*local);
  }
  row.remote_updated_at = item.updated_at;
  row.remote_hash = item.hash ? item.hash : hash;
  row.local_hash = hash ? hash : item.hash;
  return row;
}

void record_placed_files(ApplyStep& step) {
  const std::vector<PlacedFile> placed = std::exchange(step.placed, {});
  if (placed.empty()) return;
  auto mirror = require_mirror(step.engine);
  if (!mirror) {
    for (const PlacedFile& file : placed) keep_unrecorded(step, file, mirror.error().text());
    return;
  }
  std::set<std::string> folders;
  for (const PlacedFile& file : placed) folders.emplace(parent_path(file.rel_path));
  const std::map<std::string, std::string> failed = flush_folders(*mirror, folders);
  for (const PlacedFile& file : placed) {
    if (const auto flush = failed.find(std::string(parent_path(file.rel_path))); flush != failed.end()) {
      keep_unrecorded(step, file, "synchronisation du dossier: " + flush->second);
      continue;
    }
    const RemoteItem& item = step.remote.at(file.remote_id);  // present: checked when placed
    if (auto ok = record_synced_file(step, file.remote_id, item, file.rel_path, file.hash); !ok) {
      keep_unrecorded(step, file, ok.error());
      continue;
    }
    (void)store::log_activity(*step.engine.store, "download", file.rel_path, std::string("down"), std::nullopt);
  }
}

void clear_unwanted_partials(const SyncEngine& engine, const RemoteView& remote) {
  auto clear = [&]() -> store::FileResult<void> {
    auto mirror = require_mirror(engine);
    if (!mirror) return std::unexpected(mirror.error());
    auto listing = mirror->read_dir(kPartialDir);
    if (!listing) return listing.error().is_not_found() ? store::FileResult<void>{} : std::unexpected(listing.error());
    std::optional<std::set<std::string>> wanted;  // named only once a partial lies there
    for (const auto& entry : *listing) {
      const std::string& name = entry.name;
      if (!has_partial_shape(name)) continue;
      if (!wanted) wanted = partials_of(remote);
      if (wanted->contains(name)) continue;
      if (auto removed = mirror->remove_file(partial_path(name)); !removed && !removed.error().is_not_found())
        return removed;
    }
    return {};
  };
  if (auto cleared = clear(); !cleared) {
    logf(LogLevel::Warn, kLogTarget, "nettoyage des téléchargements partiels obsolètes: {}", cleared.error().text());
  }
}

std::expected<void, std::string> download_item(ApplyStep& step, const std::string& remote_id,
                                               const std::string& rel_path,
                                               const std::optional<std::string>& expected_hash) {
  SyncEngine& engine = step.engine;
  const std::optional<std::string> name = partial_name_of(step.remote, remote_id, expected_hash);
  if (!name) return Failure("taille distante absente ou invalide ; téléchargement refusé");
  const std::uint64_t size = *step.remote.at(remote_id).size;

  auto mirror = require_mirror(engine);
  if (!mirror) return Failure(mirror.error().text());
  auto file = open_partial(*mirror, *name);
  if (!file) return Failure(file.error());
  // The cancel flag is the transfer's abandon flag: it is read between polls of
  // at most 100 ms, and an abandoned transfer keeps its partial file.
  auto fetched =
      api::download_to_file(engine.client, remote_id, expected_hash, size, {}, std::move(*file), engine.cancel_flag,
                            mirror->calls());
  if (!fetched) {
    if (fetched.error().abandoned()) return Failure(std::string(kDownloadAbandonedText));
    return Failure(fetched.error().error().text());
  }
  auto hash = downloaded_hash(engine, *mirror, partial_path(*name), expected_hash);
  if (!hash) return Failure(hash.error());
  return place_file(step, remote_id, rel_path, *hash, partial_path(*name));
}

std::expected<void, std::string> run_download(ApplyStep& step, const std::string& remote_id,
                                              const std::string& rel_path,
                                              const std::optional<std::string>& expected_hash,
                                              const store::TransferRetry& retry) {
  auto due = retry.is_due();
  if (!due) return Failure(due.error());
  if (!*due) {
    step.defer(remote_id);
    return {};
  }
  auto done = download_item(step, remote_id, rel_path, expected_hash);
  if (done) {
    if (auto cleared = retry.clear(); !cleared) return cleared;
    step.report.downloaded += 1;
    return {};
  }
  if (auto recorded = retry.record_failure(); !recorded) return recorded;
  logf(LogLevel::Warn, kLogTarget, "download {}: {}", rel_path, done.error());
  (void)store::log_activity_if_changed(*step.engine.store, "error", rel_path, std::string("down"), done.error());
  step.defer(remote_id);
  return {};
}

}  // namespace vorlix::sync
