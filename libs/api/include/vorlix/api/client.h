// ApiClient: every exchange with the drive service's REST API. Holds the base
// address, the general and upload HTTP clients, the shared AuthSession, an
// optional space slug sent as "x-vorlix-tenant", and the request throttle.
//
// Cheap to copy: copies share both clients, the session and the throttle (also
// across with_tenant) and the tenant slot (with_tenant gives a slot of its
// own). Thread-safe: copies are used from many threads at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlix/api/auth.h"
#include "vorlix/api/error.h"
#include "vorlix/api/http.h"
#include "vorlix/api/records.h"
#include "vorlix/api/throttle.h"
#include "vorlix/json.h"

namespace vorlix::api {

enum class ClientKind { General, Upload };

// A request bound to the HTTP client it goes through; the caller adds a body
// and a time-out, then sends it.
struct PreparedRequest {
  std::shared_ptr<HttpClient> client;
  HttpRequest request;

  [[nodiscard]] HttpResult<HttpResponse> send() && { return client->send(std::move(request)); }
};

// A JSON request body; members keep the order they were added in.
using JsonBody = nlohmann::ordered_json;

class ApiClient {
 public:
  // Trailing '/' are removed from `base_url`. A new upload client (no read
  // time-out) and an empty tenant slot are made; `throttle` defaults to a new
  // full one on the system clock.
  ApiClient(std::shared_ptr<HttpClient> general_client, std::string_view base_url, std::shared_ptr<AuthSession> auth,
            std::shared_ptr<RequestThrottle> throttle = nullptr);

  ApiClient with_tenant(std::optional<std::string> slug) const;
  std::optional<std::string> tenant() const;
  [[nodiscard]] std::expected<std::string, ApiError> account_key() const;
  // base_url, "|", the account key, "|", the slug (or nothing).
  [[nodiscard]] std::expected<std::string, ApiError> identity() const;

  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<AuthSession>& auth() const { return auth_; }
  const std::shared_ptr<HttpClient>& general_client() const { return general_; }
  const std::shared_ptr<HttpClient>& upload_client() const { return upload_; }
  const std::shared_ptr<RequestThrottle>& throttle() const { return throttle_; }

  // Takes a throttle token, a fresh access token, and prepares method + URL with
  // "Authorization: Bearer ..." (sensitive) and the tenant header. No time-out.
  // A URL that does not parse is carried by the request and fails at sending.
  [[nodiscard]] std::expected<PreparedRequest, ApiError> authorized_request(ClientKind client, Method method,
                                                                            std::string_view path) const;

  // One JSON exchange on the general client (60 s, 4 MiB reply), sent once more
  // after a forced renewal when the first answer is 401. An empty 2xx body is
  // JSON null.
  [[nodiscard]] std::expected<json::Value, ApiError> request_json(Method method, std::string_view path,
                                                                  const std::optional<JsonBody>& body) const;
  [[nodiscard]] std::expected<json::Value, ApiError> get_json(std::string_view path) const;
  [[nodiscard]] std::expected<json::Value, ApiError> send_json(Method method, std::string_view path,
                                                               const JsonBody& body) const;

  // One page of the change feed, validated (protocol 2, item ids, roles); a 410
  // answers ResetRequired "SYNC_RESET_REQUIRED: curseur de synchronisation expiré".
  // Once `abandon` is set the exchange stops within 100 ms with Abandoned,
  // however long the server holds the page.
  [[nodiscard]] HttpResult<SyncPage> fetch_changes(const std::optional<std::string>& modified_since,
                                                   const std::optional<std::string>& cursor,
                                                   const CancelFlag& abandon) const;
  [[nodiscard]] std::expected<Quota, ApiError> quota() const;
  // (slug, name) of each organisation space of the account.
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, ApiError> list_memberships() const;

 private:
  struct TenantSlot {
    mutable std::shared_mutex mu;
    std::optional<std::string> slug;
  };
  // request_json's exchange up to the reply text of a 2xx status; Abandoned
  // once `abandon` (may be null) is set.
  [[nodiscard]] HttpResult<std::string> request_text(Method method, std::string_view path,
                                                     const std::optional<JsonBody>& body,
                                                     const CancelFlag& abandon) const;
  // GET of a record: like get_json, except that a member given twice is the
  // record's fault, reported as `record_fault` followed by the reader's text.
  [[nodiscard]] HttpResult<json::Value> get_record(std::string_view path, std::string_view record_fault,
                                                   const CancelFlag& abandon) const;

  std::string base_url_;
  std::shared_ptr<HttpClient> general_;
  std::shared_ptr<HttpClient> upload_;
  std::shared_ptr<AuthSession> auth_;
  std::shared_ptr<TenantSlot> tenant_;
  std::shared_ptr<RequestThrottle> throttle_;
};

}  // namespace vorlix::api
