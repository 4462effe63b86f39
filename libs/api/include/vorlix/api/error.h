// The one error type of every exchange with the drive service and the
// sign-in endpoints, with its French display texts.
//
// Values are immutable and cheap to copy; share freely between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorlix/json.h"

namespace vorlix::api {

class ApiError {
 public:
  // In this order; callers match on it.
  enum class Kind {
    Network, UnexpectedStatus, SessionExpired, PreconditionFailed, RateLimited, Rejected, Auth, Other,
    Cancelled,      // the caller's cancel flag stopped the exchange
    ResetRequired,  // the change feed's anchor is too old: enumerate again
  };

  // `cause`: the HTTP layer's description, in English transport words.
  static ApiError network(std::string cause);
  // Keeps the first 500 characters (Unicode scalar values) of `body`.
  static ApiError unexpected_status(std::uint16_t status, std::string_view body);
  static ApiError session_expired();
  // `current`: the reply's "current" member, or null.
  static ApiError precondition_failed(json::Value current);
  static ApiError rate_limited();
  static ApiError rejected(std::uint16_t status, std::string message);
  static ApiError auth(std::string text);
  static ApiError other(std::string text);
  static ApiError cancelled(std::string text);       // text "SYNC_CANCELLED: ..."
  static ApiError reset_required(std::string text);  // text "SYNC_RESET_REQUIRED: ..."

  Kind kind() const { return kind_; }
  // Status of UnexpectedStatus and Rejected; 0 otherwise.
  std::uint16_t status() const { return status_; }
  // The payload text: Network's cause, UnexpectedStatus's body, Rejected's
  // message, Auth's, Other's, Cancelled's and ResetRequired's text; empty otherwise.
  const std::string& detail() const { return detail_; }
  // PreconditionFailed's "current" value (null otherwise).
  const json::Value& current() const { return current_; }

  // The display text, e.g. "erreur réseau: ..." or "limite de requêtes atteinte".
  std::string text() const;

 private:
  ApiError(Kind kind, std::uint16_t status, std::string detail) : kind_(kind), status_(status), detail_(std::move(detail)) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  std::string detail_;
  json::Value current_;
};

// The error for a reply that is not a success: 401 SessionExpired, 412
// PreconditionFailed, 429 RateLimited, 400/403/404/409/410 Rejected with the
// body's "error" string (else "requête refusée"), any other status
// UnexpectedStatus with the first 500 characters of the body.
ApiError api_error_from_response(std::uint16_t status, std::string_view body);

}  // namespace vorlix::api
