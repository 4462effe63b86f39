// The upload requests: simple multipart upload, chunked init, parts and
// completion. Each is sent once more after a forced renewal when its first
// answer is 401.
#include "vorlix/api/upload.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "transfer_io.h"
#include "vorlix/api/client.h"
#include "vorlix/api/url.h"
#include "vorlix/errors.h"
#include "vorlix/log.h"
#include "vorlix/random.h"

namespace vorlix::api {
namespace {

using std::chrono::seconds;

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

struct Exchange {
  ClientKind client = ClientKind::Upload;
  Method method = Method::Post;
  std::string path;
  std::chrono::milliseconds timeout{0};
  std::size_t body_limit = kSmallBodyLimit;
  // Read the reply body before acting on a first 401 (an unreadable body then
  // ends the call), as the JSON requests and the simple upload do.
  bool read_body_before_renewal = false;
  // Log the renewal warning of the JSON requests.
  bool warn_on_401 = false;
};

// Sends the request `attach` fills (once more after a renewal when the first
// answer is 401) and returns the final status with its body.
HttpResult<Reply> exchange(const ApiClient& api, const Exchange& ex, const std::function<void(HttpRequest&)>& attach,
                           const CancelFlag& abandon) {
  for (int attempt = 0;; ++attempt) {
    auto prepared = api.authorized_request(ex.client, ex.method, ex.path);
    if (!prepared) return std::unexpected(prepared.error());
    attach(prepared->request);
    prepared->request.set_timeout(ex.timeout);
    prepared->request.set_abandon_flag(abandon);
    auto response = std::move(*prepared).send();
    if (!response) return std::unexpected(response.error());
    const std::uint16_t status = response->status();
    const bool renew = status == 401 && attempt == 0;
    std::optional<std::string> body;
    if (!renew || ex.read_body_before_renewal) {
      auto read = read_body_limited(*response, ex.body_limit);
      if (!read) return std::unexpected(read.error());
      body = std::move(*read);
    }
    if (status == 401 && ex.warn_on_401) {
      logf(LogLevel::Warn, "vorlix_api::client", "401 sur {} (tentative {})", ex.path, attempt);
    }
    if (!renew) return Reply{status, std::move(*body)};
    if (auto renewed = api.auth()->force_refresh(); !renewed) return std::unexpected(renewed.error());
  }
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The reply of a 2xx write as a WriteAck; `invalid` names the reply in the
// error of a body that is not JSON.
std::expected<WriteAck, ApiError> write_ack_from_reply(const Reply& reply, std::string_view invalid) {
  if (!is_success(reply.status)) return std::unexpected(api_error_from_response(reply.status, reply.body));
  auto value = json::parse(reply.body);
  if (!value) return std::unexpected(ApiError::other(fmt::format("{}: {}", invalid, value.error())));
  return parse_write_ack(*value);
}

template <typename T>
HttpResult<T> lift(std::expected<T, ApiError> value) {
  if (!value) return std::unexpected(value.error());
  return std::move(*value);
}

}  // namespace

HttpResult<WriteAck> upload_simple(const ApiClient& api, std::string_view content, const UploadTarget& target,
                                   const CancelFlag& abandon) {
  Exchange ex;
  ex.path = "/api/v1/drive/upload/";
  ex.timeout = seconds(60 + ceil_div(content.size(), 32'768));
  ex.read_body_before_renewal = true;
  auto reply = exchange(
      api, ex,
      [&](HttpRequest& request) {
        const std::string boundary = random_hex(16);
        request.set_body(build_upload_form(boundary, target, content),
                         fmt::format("multipart/form-data; boundary={}", boundary));
      },
      abandon);
  if (!reply) return std::unexpected(reply.error());
  return lift(write_ack_from_reply(*reply, "réponse upload invalide"));
}

HttpResult<ChunkedInit> init_chunked_upload(const ApiClient& api, const UploadTarget& target, std::uint64_t size,
                                            const CancelFlag& abandon) {
  // The exchange of a JSON request (general client, 60 s, 4 MiB reply), on a
  // transfer's abandon flag.
  Exchange ex;
  ex.client = ClientKind::General;
  ex.path = "/api/v1/drive/upload/chunked/init/";
  ex.timeout = seconds(60);
  ex.body_limit = kJsonBodyLimit;
  ex.read_body_before_renewal = true;
  ex.warn_on_401 = true;
  const std::string body = chunked_init_body(target, size);
  auto reply = exchange(api, ex, [&](HttpRequest& request) { request.set_body(body, "application/json"); }, abandon);
  if (!reply) return std::unexpected(reply.error());
  if (!is_success(reply->status)) return std::unexpected(api_error_from_response(reply->status, reply->body));
  // An empty 2xx body reads as null, which the decoder refuses.
  auto value = reply->body.empty() ? json::parse("null") : json::parse(reply->body);
  if (!value) return std::unexpected(ApiError::other(fmt::format("JSON invalide de {}: {}", ex.path, value.error())));
  return lift(parse_chunked_init(*value));
}

HttpResult<void> upload_part(const ApiClient& api, std::string_view upload_id, std::uint32_t n, int fd,
                             std::uint64_t offset, std::uint64_t length, const CancelFlag& abandon) {
  if (length > kMaxPartSize) return std::unexpected(ApiError::other("taille de part excessive"));
  auto segment = path_segment(upload_id);
  if (!segment) return std::unexpected(segment.error());
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(ApiError::other(fmt::format("seek: {}", os_error_text(errno))));
  }
  auto read = read_up_to(fd, length, length);
  if (!read) return std::unexpected(ApiError::other(fmt::format("lecture part: {}", os_error_text(read.error()))));
  if (read->size() != length) return std::unexpected(ApiError::other(fmt::format("lecture part: {}", kEarlyEofText)));
  // Read whole once; every attempt sends these same bytes.
  const auto part = std::make_shared<const std::string>(std::move(*read));
  Exchange ex;
  ex.method = Method::Put;
  ex.path = fmt::format("/api/v1/drive/upload/chunked/{}/parts/{}/", *segment, n);
  ex.timeout = seconds(60 + ceil_div(length, 32'768));
  auto reply =
      exchange(api, ex, [&](HttpRequest& request) { request.set_body(part, "application/octet-stream"); }, abandon);
  if (!reply) return std::unexpected(reply.error());
  if (!is_success(reply->status)) return std::unexpected(api_error_from_response(reply->status, reply->body));
  return {};
}

HttpResult<WriteAck> complete_chunked_upload(const ApiClient& api, std::string_view upload_id,
                                             std::string_view content_hash, std::uint64_t size,
                                             const CancelFlag& abandon) {
  auto segment = path_segment(upload_id);
  if (!segment) return std::unexpected(segment.error());
  Exchange ex;
  ex.path = fmt::format("/api/v1/drive/upload/chunked/{}/complete/", *segment);
  ex.timeout = seconds(120 + ceil_div(size, 1'048'576));
  const std::string body = nlohmann::json{{"content_hash", content_hash}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto reply = exchange(api, ex, [&](HttpRequest& request) { request.set_body(body, "application/json"); }, abandon);
  if (!reply) return std::unexpected(reply.error());
  return lift(write_ack_from_reply(*reply, "finalisation chunkée invalide"));
}

}  // namespace vorlix::api
