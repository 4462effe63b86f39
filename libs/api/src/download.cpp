/*
 * Downloads a drive file by id into a descriptor the caller opened. The download resumes from the
 * file's current length with a Range request, and the reply's status, Content-Range and
 * Content-Length are checked against the expected size. Chunks are written with pwrite, then the
 * file is synced and, when a hash is expected, compared with the wanted hash. A body written from
 * offset 0 is hashed as it arrives; otherwise the file is hashed afterwards through a duplicated
 * descriptor. Up to three attempts are made: a 401 forces a token refresh, while a 416 or a hash
 * mismatch empties the file and starts over.
 */
#include "vorlix/api/download.h"
#include "vorlix/api/hash_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "transfer_io.h"
#include "vorlix/api/client.h"
#include "vorlix/api/url.h"
#include "vorlix/errors.h"
#include "vorlix/hash.h"

namespace vorlix::api {
namespace {

// Total attempts, counting the first.
constexpr int kMaxAttempts = 3;

ApiError os_failure(int err) { return ApiError::other(os_error_text(err)); }
ApiError os_failure(std::string_view context, int err) {
  return ApiError::other(fmt::format("{}: {}", context, os_error_text(err)));
}

// The file's current size, used as the resume offset.
std::expected<std::uint64_t, ApiError> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_failure(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Truncates to zero so that the next write starts a fresh copy.
std::expected<void, ApiError> empty_file(int fd) {
  if (::ftruncate(fd, 0) != 0) return std::unexpected(os_failure(errno));
  return {};
}

// The content hash of the file, through a duplicate of its descriptor. A hash
// stopped because the transfer was abandoned is reported as Abandoned.
HttpResult<std::string> hash_through_duplicate(int fd, const CancelFlag& cancel, const CancelFlag& abandon) {
  auto dup = duplicate_cloexec(fd);
  if (!dup) return std::unexpected(os_failure(dup.error()));
  auto hash = hash_file(std::move(*dup), cancel, abandon);
  if (!hash) {
    if (is_set(abandon)) return std::unexpected(Abandoned{});
    return std::unexpected(hash.error());
  }
  return *hash;
}

// "+"? digits, fitting in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Writes all of `data` at `offset`.
std::expected<void, ApiError> write_at(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_failure("écriture tmp", errno));
    }
    if (n == 0) return std::unexpected(ApiError::other(fmt::format("écriture tmp: {}", kWriteZeroText)));
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Checks the reply's status and byte counts and gives the offset at which its
// body is written.
std::expected<std::uint64_t, ApiError> writing_offset(const HttpResponse& response, std::uint64_t offset,
                                                      std::uint64_t expected_size) {
  const auto declared = response.content_length();
  if (response.status() == 200) {
    if (declared && *declared != expected_size) {
      return std::unexpected(ApiError::other("taille annoncée différente du fichier attendu"));
    }
    return 0;
  }
  const auto header = response.header("Content-Range");
  const auto range = header ? parse_content_range(*header) : std::nullopt;
  if (!range) return std::unexpected(ApiError::other("Content-Range invalide"));
  if (range->start != offset || range->end + 1 != range->total || range->total != expected_size) {
    return std::unexpected(ApiError::other("Content-Range incohérent"));
  }
  if (declared && *declared != range->end - range->start + 1) {
    return std::unexpected(ApiError::other("Content-Length ne correspond pas au range"));
  }
  return offset;
}

// Writes the reply's body from `position` on, never past `expected_size`,
// then syncs the file to disk. A body written from the file's start is fed to
// `digest` (when given) as it is written, so that its hash needs no second
// reading of the file.
HttpResult<void> write_body(HttpResponse& response, int fd, std::uint64_t position, std::uint64_t expected_size,
                            const CancelFlag& cancel, Sha256* digest, FileCalls& calls) {
  if (position == 0) {
    if (auto emptied = empty_file(fd); !emptied) return std::unexpected(emptied.error());
  }
  for (;;) {
    if (is_set(cancel)) return std::unexpected(ApiError::cancelled("SYNC_CANCELLED: téléchargement interrompu"));
    auto piece = response.next_chunk();
    if (!piece) return std::unexpected(piece.error());
    // An empty optional marks the end of the body.
    if (!*piece) break;
    const std::string& data = **piece;
    if (data.size() > UINT64_MAX - position) return std::unexpected(ApiError::other("taille de réponse excessive"));
    if (position + data.size() > expected_size) {
      return std::unexpected(ApiError::other("réponse plus longue que le fichier attendu"));
    }
    if (auto written = write_at(fd, data, position); !written) return std::unexpected(written.error());
    if (digest) digest->update(std::string_view(data));
    position += data.size();
  }
  // A body that ends short of expected_size is refused before the sync.
  if (position != expected_size) {
    return std::unexpected(ApiError::other("réponse tronquée par rapport au fichier attendu"));
  }
  if (calls.fsync(fd) != 0) return std::unexpected(os_failure("fsync", errno));
  return {};
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  for (char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  constexpr std::string_view prefix = "bytes ";
  if (!value.starts_with(prefix)) return std::nullopt;
  value.remove_prefix(prefix.size());
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = value.substr(0, slash);
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_u64(span.substr(0, dash));
  const auto end = parse_u64(span.substr(dash + 1));
  const auto total = parse_u64(value.substr(slash + 1));
  if (!start || !end || !total || *start > *end || *end >= *total) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

HttpResult<std::uint64_t> download_to_file(const ApiClient& client, std::string_view file_id,
                                           const std::optional<std::string>& expected_hash,
                                           std::uint64_t expected_size, const CancelFlag& cancel,
                                           UniqueFd file, const CancelFlag& abandon, FileCalls& calls) {
  const int fd = file.get();
  // An absent or empty expected hash turns off verification; the length written is then returned
  // without a hash check.
  const std::optional<std::string> wanted_hash =
      expected_hash && !expected_hash->empty() ? std::optional(canonical_hash(*expected_hash)) : std::nullopt;
  auto segment = path_segment(file_id);
  if (!segment) return std::unexpected(segment.error());
  const std::string path = fmt::format("/api/v1/drive/files/{}/stream/", *segment);

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto length = file_length(fd);
    if (!length) return std::unexpected(length.error());
    std::uint64_t offset = *length;
    // A file longer than expected cannot be a prefix of the download and is restarted from 0.
    if (*length > expected_size) {
      if (auto emptied = empty_file(fd); !emptied) return std::unexpected(emptied.error());
      offset = 0;
    } else if (*length == expected_size && *length > 0 && wanted_hash) {
      auto hash = hash_through_duplicate(fd, cancel, abandon);
      if (!hash) return std::unexpected(hash.error());
      if (*hash == *wanted_hash) {
        // Complete already, maybe by a run that stopped before its flush.
        if (calls.fsync(fd) != 0) return std::unexpected(os_failure("fsync", errno));
        return *length;
      }
    }

    auto request = client.authorized_request(ClientKind::General, Method::Get, path);
    if (!request) return std::unexpected(request.error());
    if (offset > 0) request->request.set_header("Range", fmt::format("bytes={}-", offset));
    request->request.set_abandon_flag(abandon);
    auto response = std::move(*request).send();
    if (!response) return std::unexpected(response.error());

    const std::uint16_t status = response->status();
    // On the last attempt, a 401 or 416 falls through to the error path instead of retrying.
    const bool last = attempt + 1 == kMaxAttempts;
    if (status == 401 && !last) {
      if (auto renewed = client.auth()->force_refresh(); !renewed) return std::unexpected(renewed.error());
      continue;
    }
    if (status == 416 && !last) {
      if (auto emptied = empty_file(fd); !emptied) return std::unexpected(emptied.error());
      continue;
    }
    if (status != 200 && status != 206) {
      // Only a limited error body is read. An abandon during that read is reported as the abandon
      // itself.
      auto body = read_body_limited(*response, kSmallBodyLimit);
      if (!body && body.error().abandoned()) return std::unexpected(body.error());
      return std::unexpected(api_error_from_response(status, body ? *body : std::string()));
    }

    auto position = writing_offset(*response, offset, expected_size);
    if (!position) return std::unexpected(position.error());
    // A whole body is hashed as it arrives; a resumed one is hashed from the file.
    std::optional<Sha256> digest;
    // Only a body written from 0 covers the whole file, so only then can the streamed digest stand
    // for the file's hash.
    if (wanted_hash && *position == 0) digest.emplace();
    if (auto written = write_body(*response, fd, *position, expected_size, cancel, digest ? &*digest : nullptr, calls);
        !written) {
      return std::unexpected(written.error());
    }
    auto final_length = file_length(fd);
    if (!final_length) return std::unexpected(final_length.error());
    if (!wanted_hash) return *final_length;
    auto hash = digest ? HttpResult<std::string>(digest->finish_hex()) : hash_through_duplicate(fd, cancel, abandon);
    if (!hash) return std::unexpected(hash.error());
    if (*hash == *wanted_hash) return *final_length;
    // After a mismatch the file is emptied so that the next attempt downloads from 0.
    if (auto emptied = empty_file(fd); !emptied) return std::unexpected(emptied.error());
  }
  // Reached only when the last attempt's hash still differs, because every other path on that
  // attempt returns.
  return std::unexpected(ApiError::other(fmt::format("empreinte inattendue pour {}", file_id)));
}

}  // namespace vorlix::api
