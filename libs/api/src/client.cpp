/*
 * ApiClient turns API paths into authorised requests: the base URL joined with the path, a bearer
 * token from the shared AuthSession, and an x-vorlix-tenant header when a tenant slug is set.
 * Every request first passes the throttle. request_text sends a request and, after a 401, forces
 * one token refresh and sends it again. request_json, get_record, get_json and send_json build on
 * request_text and parse its text as JSON. Uploads use a separate HTTP client built in the
 * constructor.
 */
#include "vorlix/api/client.h"

#include <fmt/format.h>

#include "vorlix/api/url.h"
#include "vorlix/log.h"

namespace vorlix::api {
namespace {

constexpr std::string_view kTarget = "vorlix_api::client";

}  // namespace

ApiClient::ApiClient(std::shared_ptr<HttpClient> general_client, std::string_view base_url,
                     std::shared_ptr<AuthSession> auth, std::shared_ptr<RequestThrottle> throttle)
    : general_(std::move(general_client)),
      upload_(base_client_builder().build()),
      auth_(std::move(auth)),
      tenant_(std::make_shared<TenantSlot>()),
      throttle_(throttle ? std::move(throttle) : std::make_shared<RequestThrottle>()) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

// The copy gets a new tenant slot, so setting its slug leaves the original's slot untouched.
ApiClient ApiClient::with_tenant(std::optional<std::string> slug) const {
  ApiClient copy = *this;
  copy.tenant_ = std::make_shared<TenantSlot>();
  copy.tenant_->slug = std::move(slug);
  return copy;
}

std::optional<std::string> ApiClient::tenant() const {
  std::shared_lock lock(tenant_->mu);
  return tenant_->slug;
}

std::expected<std::string, ApiError> ApiClient::account_key() const { return auth_->account_key(); }

std::expected<std::string, ApiError> ApiClient::identity() const {
  auto key = account_key();
  if (!key) return std::unexpected(key.error());
  return fmt::format("{}|{}|{}", base_url_, *key, tenant().value_or(""));
}

// The throttle is passed before the token is fetched. A path that does not parse still yields a
// request carrying the raw text and a fault, so the error appears when the request is sent rather
// than here.
std::expected<PreparedRequest, ApiError> ApiClient::authorized_request(ClientKind client, Method method,
                                                                       std::string_view path) const {
  throttle_->acquire();
  auto token = auth_->fresh_access_token();
  if (!token) return std::unexpected(token.error());
  const std::string text = base_url_ + std::string(path);
  auto url = parse_url(text);
  PreparedRequest prepared{client == ClientKind::Upload ? upload_ : general_,
                           HttpRequest(method, url ? url->serialize() : text)};
  if (!url) prepared.request.set_fault(fmt::format("builder error: {}", url.error()));
  prepared.request.set_header("Authorization", "Bearer " + *token, /*sensitive=*/true);
  if (auto slug = tenant()) prepared.request.set_header("x-vorlix-tenant", *slug);
  return prepared;
}

// Attempt 0 answers a 401 by forcing a refresh and looping. A 401 on attempt 1 is returned as an
// error, so there is at most one retry. The body is read before the status check so that errors
// carry its text.
HttpResult<std::string> ApiClient::request_text(Method method, std::string_view path,
                                                const std::optional<JsonBody>& body, const CancelFlag& abandon) const {
  for (int attempt = 0;; ++attempt) {
    auto prepared = authorized_request(ClientKind::General, method, path);
    if (!prepared) return std::unexpected(prepared.error());
    if (body) prepared->request.set_body(body->dump(), "application/json");
    prepared->request.set_timeout(std::chrono::seconds(60));
    prepared->request.set_abandon_flag(abandon);
    auto response = std::move(*prepared).send();
    if (!response) return std::unexpected(response.error());
    auto text = read_body_limited(*response, kJsonBodyLimit);
    if (!text) return std::unexpected(text.error());
    const auto status = response->status();
    if (status == 401) {
      logf(LogLevel::Warn, kTarget, "401 sur {} (tentative {})", path, attempt);
      if (attempt == 1) return std::unexpected(api_error_from_response(status, *text));
      auto renewed = auth_->force_refresh();
      if (!renewed) return std::unexpected(renewed.error());
      continue;
    }
    if (status < 200 || status > 299) return std::unexpected(api_error_from_response(status, *text));
    return std::move(*text);
  }
}

std::expected<json::Value, ApiError> ApiClient::request_json(Method method, std::string_view path,
                                                             const std::optional<JsonBody>& body) const {
  auto text = request_text(method, path, body, nullptr);
  if (!text) return std::unexpected(text.error().error());
  // An empty 2xx body, such as a 204, gives a default json::Value instead of a parse error.
  if (text->empty()) return json::Value{};
  auto value = json::parse(*text);
  if (!value) return std::unexpected(ApiError::other(fmt::format("JSON invalide de {}: {}", path, value.error())));
  return std::move(*value);
}

// A parse error starting with "duplicate field" is prefixed with record_fault; any other parse
// error gets the generic message.
HttpResult<json::Value> ApiClient::get_record(std::string_view path, std::string_view record_fault,
                                              const CancelFlag& abandon) const {
  auto text = request_text(Method::Get, path, std::nullopt, abandon);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return json::Value{};
  auto value = json::parse(*text);
  if (!value && value.error().starts_with("duplicate field")) {
    return std::unexpected(ApiError::other(fmt::format("{}{}", record_fault, value.error())));
  }
  if (!value) return std::unexpected(ApiError::other(fmt::format("JSON invalide de {}: {}", path, value.error())));
  return std::move(*value);
}

std::expected<json::Value, ApiError> ApiClient::get_json(std::string_view path) const {
  return request_json(Method::Get, path, std::nullopt);
}

std::expected<json::Value, ApiError> ApiClient::send_json(Method method, std::string_view path,
                                                          const JsonBody& body) const {
  return request_json(method, path, body);
}

}  // namespace vorlix::api
