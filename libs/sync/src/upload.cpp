#include "vorlix/sync/upload.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>

#include "rel_path.h"
#include "vorlix/api/hash_file.h"
#include "vorlix/errors.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/upload_sessions.h"
#include "vorlix/sync/download.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/remote_actions.h"
#include "vorlix/sync/scan.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kLogTarget = "vorlix_sync::engine";
constexpr std::string_view kChangedDuringUpload = "modifié pendant l'upload — sera resynchronisé";

using Failure = std::unexpected<api::UploadFailure>;

Failure other(std::string text) { return Failure(api::UploadFailure::other(std::move(text))); }

// What one stat of the open file showed.
struct Reading {
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ns;
};

std::expected<Reading, std::string> read_open_file(int fd) {
  auto meta = store::Mirror::metadata_of(fd);
  if (!meta) return std::unexpected(meta.error().text());
  return Reading{static_cast<std::uint64_t>(meta->size), metadata_mtime_ns(*meta)};
}

// The file's modification time is at least `delay` old (and not in the future).
bool has_settled(const Reading& reading, std::chrono::milliseconds delay, const Clock& clock) {
  if (delay.count() == 0) return true;
  if (!reading.mtime_ns) return false;
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  if (*reading.mtime_ns > now_ns) return false;
  return now_ns - *reading.mtime_ns >= std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
}

// The scan's hash when size and time still match, else a fresh hash of the open file.
std::expected<std::string, api::UploadFailure> content_hash(const SyncEngine& engine, int fd,
                                                            const std::string& rel_path, const Reading& reading) {
  auto scanned = engine.scan_hashes.read([&](const auto& hashes) -> std::optional<std::string> {
    const auto it = hashes.find(rel_path);
    if (it == hashes.end() || it->second.size != reading.size || reading.mtime_ns != it->second.mtime_ns)
      return std::nullopt;
    return it->second.hash;
  });
  if (!scanned) return other(scanned.error());
  if (*scanned) return **scanned;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return other(os_error_text(errno));
  auto hashed = api::hash_file(store::UniqueFd(dup), engine.cancel_flag);
  if (!hashed) return other(hashed.error().text());
  return *hashed;
}

void log_upload_activity(const SyncEngine& engine, const std::string& rel_path, std::optional<std::string> detail) {
  (void)store::log_activity(*engine.store, "upload", rel_path, std::string("up"), detail);
}

// The service folder the file goes into: the one its path's folder stands
// for here, or for an edit where no row stands for that folder (the folder of
// a left-out twin's name), the folder the service holds the item in.
std::expected<std::optional<std::string>, std::string> upload_parent(const ApplyStep& step,
                                                                     const std::optional<std::string>& remote_id,
                                                                     const std::string& rel_path) {
  auto parent = resolve_parent_id(*step.engine.store, rel_path);
  if (parent || !remote_id) return parent;
  const auto item = step.remote.find(*remote_id);
  if (item == step.remote.end() || item->second.rel_path != rel_path) return parent;
  return item->second.parent_id;
}

void log_changed_during_upload(const std::string& rel_path) {
  logf(LogLevel::Info, kLogTarget, "{} modifié pendant l'upload — resynchronisation au prochain cycle", rel_path);
}

}  // namespace

std::expected<UploadOutcome, api::UploadFailure> upload_item(ApplyStep& step,
                                                             const std::optional<std::string>& remote_id,
                                                             const std::optional<std::string>& expected_updated_at,
                                                             const std::string& rel_path) {
  SyncEngine& engine = step.engine;
  auto mirror = require_mirror(engine);
  if (!mirror) return other(mirror.error().text());
  auto file = mirror->open_file(rel_path);
  if (!file) return other(file.error().text());
  auto first = read_open_file(file->get());
  if (!first) return other(fmt::format("stat: {}", first.error()));
  if (!has_settled(*first, engine.upload_settle_delay, step.clock)) return other(std::string(kNotSettledText));

  auto hash = content_hash(engine, file->get(), rel_path, *first);
  if (!hash) return std::unexpected(hash.error());
  auto parent = upload_parent(step, remote_id, rel_path);
  if (!parent) return other(parent.error());

  const api::UploadSource source{file->get(), rel_path, first->size, first->mtime_ns};
  const api::UploadTarget target{std::string(last_name(rel_path)), *hash, remote_id, *parent, expected_updated_at};
  // The cancel flag is the transfer's abandon flag, read between polls of at most 100 ms.
  auto ack = api::upload_file(engine.client, *engine.store, source, target, engine.cancel_flag);
  if (!ack) {
    if (ack.error().abandoned()) return other(std::string(kUploadAbandonedText));
    if (ack.error().file_changed()) {
      // Nothing reached the service: the scan of the next pass finds the file
      // changed and plans it again, as after a change noticed below.
      log_changed_during_upload(rel_path);
      return UploadOutcome::Replanned;
    }
    return std::unexpected(ack.error().failure());
  }

  auto second = read_open_file(file->get());
  if (!second || second->size != first->size || second->mtime_ns != first->mtime_ns) {
    log_changed_during_upload(rel_path);
    log_upload_activity(engine, rel_path, std::string(kChangedDuringUpload));
  }
  if (auto released = release_entry_path(step, rel_path, ack->id); !released) return other(released.error());
  store::Entry row;
  row.remote_id = ack->id;
  row.item_type = "file";
  row.parent_remote_id = *parent;
  row.name = std::string(last_name(rel_path));
  row.rel_path = rel_path;
  row.size_bytes = static_cast<std::int64_t>(first->size);
  row.remote_updated_at = ack->updated_at;
  row.remote_hash = ack->content_hash ? ack->content_hash : std::optional<std::string>(*hash);
  row.local_mtime_ns = first->mtime_ns;
  row.local_size = static_cast<std::int64_t>(first->size);
  row.local_hash = *hash;
  if (auto ok = store::upsert_entry(*engine.store, row); !ok) return other(ok.error().text());
  log_upload_activity(engine, rel_path, std::nullopt);
  return UploadOutcome::Recorded;
}

std::expected<void, std::string> run_upload(ApplyStep& step, const PlanAction& action,
                                            const store::TransferRetry& retry) {
  std::optional<std::string> remote_id;
  std::optional<std::string> expected_updated_at;
  std::string rel_path;
  if (const auto* edit = std::get_if<UploadEdit>(&action)) {
    remote_id = edit->remote_id;
    expected_updated_at = edit->expected_updated_at;
    rel_path = edit->rel_path;
  } else {
    rel_path = std::get<UploadNew>(action).rel_path;
  }
  // An edit that did not reach the service keeps the change this pass received
  // for its file: counted as applied, the row would keep naming an older
  // version and every later upload would be refused (412) the same way.
  const auto keep_for_replay = [&] {
    if (remote_id) step.deferred_ids.insert(*remote_id);
  };
  auto due = retry.is_due();
  if (!due) return std::unexpected(due.error());
  if (!*due) {
    step.report.errors += 1;
    keep_for_replay();
    return {};
  }
  auto sent = upload_item(step, remote_id, expected_updated_at, rel_path);
  if (sent) {
    // A change during the upload is no failure: no back-off, no error row.
    if (auto cleared = retry.clear(); !cleared) return cleared;
    if (*sent == UploadOutcome::Recorded) {
      step.report.uploaded += 1;
    } else {
      keep_for_replay();
    }
    return {};
  }
  const api::UploadFailure& failure = sent.error();
  if (failure.kind() == api::UploadFailure::Kind::Precondition) {
    // The remote file changed meanwhile: the next pass plans a conflict, no back-off.
    if (auto cleared = retry.clear(); !cleared) return cleared;
    logf(LogLevel::Info, kLogTarget, "412 sur {} — conflit au prochain cycle", rel_path);
    step.report.conflicts += 1;
    keep_for_replay();
    return {};
  }
  if (auto recorded = retry.record_failure(); !recorded) return recorded;
  store::Store& store = *step.engine.store;
  if (failure.kind() == api::UploadFailure::Kind::Rejected) {
    (void)store::log_activity_if_changed(store, "blocked", rel_path, std::string("up"), failure.text());
  } else {
    logf(LogLevel::Warn, kLogTarget, "upload {}: {}", rel_path, failure.text());
    (void)store::log_activity_if_changed(store, "error", rel_path, std::string("up"), failure.text());
  }
  step.report.errors += 1;
  keep_for_replay();
  return {};
}

void drop_spent_upload_sessions(SyncEngine& engine) {
  auto paths = store::upload_session_paths(*engine.store);
  if (!paths || paths->empty()) return;
  auto mirror = require_mirror(engine);
  if (!mirror) return;
  for (const std::string& path : *paths) {
    auto meta = mirror->symlink_metadata(path);
    if (!meta && !meta.error().is_not_found()) continue;
    bool spent = !meta || !meta->is_file();
    if (!spent) {
      auto row = store::entry_by_path(*engine.store, path);
      if (!row) continue;
      spent = *row && (*row)->local_size == meta->size && (*row)->local_mtime_ns == metadata_mtime_ns(*meta);
    }
    if (spent) (void)store::delete_upload_session(*engine.store, path);
  }
}

}  // namespace vorlix::sync
