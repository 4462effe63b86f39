// The two roads of an upload, and the chunked session's life in the store:
// written at init and after every accepted part, deleted when the session
// ends (completed, refused, forgotten by the service, or the file changed
// since it was hashed, however the call ends), left in place by every other
// failure so that a later call resumes it with the same state of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "transfer_io.h"
#include "vorlix/api/client.h"
#include "vorlix/api/upload.h"
#include "vorlix/errors.h"
#include "vorlix/hash.h"
#include "vorlix/store/upload_sessions.h"
#include "vorlix/time.h"

namespace vorlix::api {
namespace {

constexpr std::chrono::seconds kSessionLifetime{82'800};  // the service keeps a session 24 h

bool is_gone(const ApiError& error) {
  return error.kind() == ApiError::Kind::Rejected && (error.status() == 404 || error.status() == 410);
}

UploadFailure invalid_part_size() { return UploadFailure::other("taille de part serveur invalide"); }

// The number of parts, or nullopt when the part size is out of range or the
// count does not fit in 32 bits.
std::optional<std::uint32_t> part_count(std::uint64_t size, std::uint64_t part_size) {
  if (part_size == 0 || part_size > kMaxPartSize) return std::nullopt;
  const std::uint64_t count = std::max<std::uint64_t>(1, size / part_size + (size % part_size != 0 ? 1 : 0));
  if (count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

bool reusable(const store::UploadSession& row, const std::string& fingerprint, std::uint64_t size) {
  if (row.file_hash != fingerprint) return false;
  if (row.total_size < 0 || static_cast<std::uint64_t>(row.total_size) != size) return false;
  const auto expiry = parse_rfc3339(row.expires_at);
  return expiry && *expiry > system_clock().now();
}

// The file's size and time now, compared with what the caller saw.
bool changed_since(const UploadSource& source) {
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) return true;
  if (static_cast<std::uint64_t>(st.st_size) != source.size) return true;
  return timespec_to_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) != source.mtime;
}

// One run of the chunked road. A run that finds its session forgotten by the
// service deletes the row and answers `restart`.
struct Run {
  const ApiClient& api;
  store::Store& store;
  const UploadSource& source;
  const UploadTarget& target;
  const CancelFlag& abandon;
  const std::string& fingerprint;
  const std::string& expires_at;
  bool second_run;
  bool restart = false;

  void save(const store::UploadSession& session) { (void)store::save_upload_session(store, session); }
  void forget() { (void)store::delete_upload_session(store, source.rel_path); }

  std::expected<store::UploadSession, UploadError> open_session() {
    auto loaded = store::load_upload_session(store, source.rel_path);
    const std::optional<store::UploadSession> row = loaded ? std::move(*loaded) : std::nullopt;
    if (row && reusable(*row, fingerprint, source.size)) {
      store::UploadSession session = *row;
      session.file_hash = fingerprint;
      session.expires_at = expires_at;
      if (!part_count(source.size, static_cast<std::uint64_t>(session.part_size))) {
        forget();
        return std::unexpected(invalid_part_size());
      }
      return session;
    }
    auto init = init_chunked_upload(api, target, source.size, abandon);
    if (!init) return std::unexpected(upload_error_from_http_error(init.error()));
    if (!part_count(source.size, init->part_size)) return std::unexpected(invalid_part_size());
    store::UploadSession session{init->upload_id, source.rel_path, static_cast<std::int64_t>(source.size),
                                 static_cast<std::int64_t>(init->part_size), {}, fingerprint, expires_at};
    save(session);
    return session;
  }

  std::expected<void, UploadError> send_parts(store::UploadSession& session) {
    const auto part_size = static_cast<std::uint64_t>(session.part_size);
    const std::uint32_t count = *part_count(source.size, part_size);
    for (std::uint32_t n = 1; n <= count; ++n) {
      if (std::find(session.parts_done.begin(), session.parts_done.end(), n) != session.parts_done.end()) continue;
      if (is_set(abandon)) return std::unexpected(Abandoned{});
      auto dup = duplicate_cloexec(source.fd);
      if (!dup) return std::unexpected(UploadFailure::other(os_error_text(dup.error())));
      const std::uint64_t offset = (n - 1) * part_size;
      const std::uint64_t length = std::min(part_size, source.size - offset);
      auto sent = upload_part(api, session.upload_id, n, dup->get(), offset, length, abandon);
      if (!sent) {
        if (sent.error().abandoned() || !is_gone(sent.error().error())) {
          return std::unexpected(upload_error_from_http_error(sent.error()));
        }
        forget();
        restart = !second_run;
        return std::unexpected(UploadFailure::other("session d'upload expirée"));
      }
      session.parts_done.push_back(n);
      save(session);
    }
    return {};
  }

  UploadResult complete(const store::UploadSession& session) {
    if (changed_since(source)) return std::unexpected(FileChanged{});
    auto ack = complete_chunked_upload(api, session.upload_id, target.content_hash, source.size, abandon);
    if (ack) {
      forget();
      return std::move(*ack);
    }
    if (ack.error().abandoned()) return std::unexpected(Abandoned{});
    const ApiError& error = ack.error().error();
    // A refusal ends the session; the service forgetting it ends this run only.
    if (error.kind() == ApiError::Kind::Rejected || error.kind() == ApiError::Kind::PreconditionFailed) {
      forget();
      restart = is_gone(error) && !second_run;
    }
    return std::unexpected(upload_failure_from_api_error(error));
  }

  UploadResult operator()() {
    auto session = open_session();
    if (!session) return std::unexpected(session.error());
    if (auto sent = send_parts(*session); !sent) return std::unexpected(sent.error());
    return complete(*session);
  }
};

}  // namespace

UploadResult upload_chunked(const ApiClient& api, store::Store& store, const UploadSource& source,
                            const UploadTarget& target, const CancelFlag& abandon) {
  const std::string fingerprint = upload_fingerprint(target, source.mtime);
  const std::string expires_at = format_rfc3339_utc(system_clock().now() + kSessionLifetime);
  Run first{api, store, source, target, abandon, fingerprint, expires_at, false};
  UploadResult result = first();
  if (first.restart) {
    Run second{api, store, source, target, abandon, fingerprint, expires_at, true};
    result = second();
  }
  // Parts read after the file changed belong to another state than the
  // hashed one: whatever stopped the call, its session may not be resumed.
  if (!result && (result.error().file_changed() || changed_since(source))) {
    (void)store::delete_upload_session(store, source.rel_path);
    return std::unexpected(FileChanged{});
  }
  return result;
}

UploadResult upload_file(const ApiClient& api, store::Store& store, const UploadSource& source,
                         const UploadTarget& target, const CancelFlag& abandon) {
  if (source.size >= kChunkedUploadThreshold) return upload_chunked(api, store, source, target, abandon);
  // The whole file is read once and sent from memory, so what goes is the
  // hashed content or nothing.
  auto dup = duplicate_cloexec(source.fd);
  if (!dup) return std::unexpected(UploadFailure::other(os_error_text(dup.error())));
  if (::lseek(dup->get(), 0, SEEK_SET) < 0) return std::unexpected(UploadFailure::other(os_error_text(errno)));
  auto content = read_up_to(dup->get(), kChunkedUploadThreshold + 1, 65'536);
  if (!content) return std::unexpected(UploadFailure::other(os_error_text(content.error())));
  if (content->size() > kChunkedUploadThreshold || sha256_hex(*content) != canonical_hash(target.content_hash)) {
    return std::unexpected(FileChanged{});
  }
  auto ack = upload_simple(api, *content, target, abandon);
  if (!ack) return std::unexpected(upload_error_from_http_error(ack.error()));
  return std::move(*ack);
}

}  // namespace vorlix::api
