// The project's one HTTP client, a small wrapper over libcurl.
//
// An `HttpClient` owns a free list of lanes ({CURLM*, CURL*} with the multi
// handle's connection cache); `send` borrows a lane for one exchange and the
// returned `HttpResponse` gives it back when it is destroyed. Every exchange is
// driven with curl_multi_poll (100 ms) so that an abandon flag is read at least
// ten times a second, even on a stalled connection.
//
// `send` returns once the status line and headers are in; the body is then
// pulled piece by piece with `HttpResponse::next_chunk` (or whole, with a byte
// limit, with `read_body_limited`). Pieces arrive as libcurl delivers them;
// at most a few MiB are buffered ahead of the reader.
//
// Redirects are followed by hand, for GET only (at most 10), never to a lower
// scheme unless the first server is on loopback, and the Authorization header is
// dropped as soon as the origin changes. Any other 3xx is returned as is.
// Header values are checked before sending: a control byte fails the request
// with ApiError::Network and libcurl never sees it.
//
// Threads: an `HttpClient` is shared (shared_ptr) and thread-safe; one
// `HttpResponse` belongs to one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/api/error.h"
#include "vorlix/version.h"

namespace vorlix::api {

enum class Method { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method method);

// A flag another thread may set to ask an operation to stop.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

// A transfer stopped because its abandon flag was set. Never an ApiError: the
// caller turns it into its own outcome.
struct Abandoned {};

// What the HTTP layer fails with: an ApiError, or Abandoned.
class HttpError {
 public:
  HttpError(ApiError error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
  HttpError(Abandoned) : abandoned_(true), error_(ApiError::network("transfer abandoned")) {}  // NOLINT
  bool abandoned() const { return abandoned_; }
  // The failure; for an abandoned transfer a Network error that callers
  // without an abandon flag never see.
  const ApiError& error() const { return error_; }

 private:
  bool abandoned_ = false;
  ApiError error_;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in logs or debug output
};

// One request, not yet sent. Plain value; its body is shared by its copies, never copied.
class HttpRequest {
 public:
  HttpRequest(Method method, std::string url) : method_(method), url_(std::move(url)) {}

  Method method() const { return method_; }
  const std::string& url() const { return url_; }
  void set_url(std::string url) { url_ = std::move(url); }
  // Replaces any header of the same name (ASCII case-insensitive).
  void set_header(std::string name, std::string value, bool sensitive = false);
  void remove_header(std::string_view name);
  std::optional<std::string> header(std::string_view name) const;
  const std::vector<HttpHeader>& headers() const { return headers_; }

  // The body is sent from memory; `content_type` becomes the Content-Type header.
  void set_body(std::string body, std::string content_type);
  // The same with a body already shared (a request sent again sends the same bytes, uncopied).
  void set_body(std::shared_ptr<const std::string> body, std::string content_type);
  // application/x-www-form-urlencoded body, fields in the given order.
  void set_form(const std::vector<std::pair<std::string, std::string>>& fields);
  // Nothing when no body was set.
  const std::string* body() const { return body_.get(); }

  // Limit for the whole exchange, reading the body included. None: no limit.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }

  // The moment by which the whole exchange, redirects and body included, must
  // be over: past it, the exchange fails at its next poll with ApiError::Network
  // "... operation timed out". None: no such limit.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }

  // When the flag becomes true the exchange stops at its next poll with Abandoned.
  void set_abandon_flag(std::shared_ptr<const std::atomic<bool>> flag) { abandon_ = std::move(flag); }
  const std::shared_ptr<const std::atomic<bool>>& abandon_flag() const { return abandon_; }

  // A fault found while preparing (an unparsable URL): sending fails with
  // ApiError::Network carrying it, without touching the network.
  void set_fault(std::string fault) { fault_ = std::move(fault); }
  const std::optional<std::string>& fault() const { return fault_; }

 private:
  Method method_;
  std::string url_;
  std::vector<HttpHeader> headers_;
  std::shared_ptr<const std::string> body_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::shared_ptr<const std::atomic<bool>> abandon_;
  std::optional<std::string> fault_;
};

struct Transfer;
struct LanePool;

// A reply whose status and headers are in; its body is still on the wire.
// Move-only; destroying it before the end of the body closes that connection.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // First value of the header (name compared ASCII case-insensitively).
  std::optional<std::string> header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The exact body length the reply announced (Content-Length), if any.
  std::optional<std::uint64_t> content_length() const;
  // The URL that answered (after redirects).
  const std::string& url() const;

  // Replaces the request's deadline (HttpRequest::set_deadline) for the rest of the body.
  void set_deadline(std::chrono::steady_clock::time_point deadline);

  // The next piece of the body (never empty), or nullopt at its end. A failure
  // while reading is ApiError::Network; the abandon flag gives Abandoned.
  [[nodiscard]] HttpResult<std::optional<std::string>> next_chunk();

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

// Settings shared by every exchange of one client.
struct ClientSettings {
  std::string user_agent = "VorlixDrive/" + std::string(kVersion);
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::seconds idle_connection_timeout{30};  // a pooled connection idle longer is closed
  std::chrono::seconds keepalive_idle{60};           // TCP keep-alive: idle time before the first probe
  // No read may wait longer than this for data (none: no read time-out).
  std::optional<std::chrono::seconds> read_timeout;
};

class HttpClient {
 public:
  explicit HttpClient(ClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientSettings& settings() const { return settings_; }

  // Sends the request and waits for the reply's headers. Connection, TLS,
  // time-out and request faults are ApiError::Network ("erreur réseau: ...").
  [[nodiscard]] HttpResult<HttpResponse> send(HttpRequest request) const;

 private:
  ClientSettings settings_;
  std::shared_ptr<LanePool> pool_;
};

// Builds clients from settings; both of the API client's clients start from
// `base_client_builder`.
class ClientBuilder {
 public:
  ClientBuilder& read_timeout(std::chrono::seconds timeout) {
    settings_.read_timeout = timeout;
    return *this;
  }
  const ClientSettings& settings() const { return settings_; }
  std::shared_ptr<HttpClient> build() const { return std::make_shared<HttpClient>(settings_); }

 private:
  ClientSettings settings_;
};

// User-Agent, connect 15 s, idle connections 30 s, keep-alive 60 s.
ClientBuilder base_client_builder();
// The general client: base settings plus a 60 s read time-out.
std::shared_ptr<HttpClient> build_http_client();

// Reads the whole body. An announced length above `limit`, or a running total
// above it, gives ApiError::Other "réponse serveur trop volumineuse" (a total
// equal to the limit is accepted); bytes that are not UTF-8 give
// "réponse serveur non UTF-8"; a read failure gives ApiError::Network.
[[nodiscard]] HttpResult<std::string> read_body_limited(HttpResponse& response, std::size_t limit);

inline constexpr std::size_t kJsonBodyLimit = 4'194'304;  // JSON replies of the API
inline constexpr std::size_t kSmallBodyLimit = 65'536;    // sign-in endpoints, error replies of transfers

}  // namespace vorlix::api
