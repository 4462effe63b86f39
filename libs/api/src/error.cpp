/*
 * Builds ApiError values and their user-facing text, and maps an HTTP status and reply body to the
 * matching error kind. Statuses with a specific meaning get their own kind: 412 carries the
 * server's "current" record, and refusals carry its "error" message. Every other status keeps a
 * truncated copy of the body.
 */
#include "vorlix/api/error.h"

#include <fmt/format.h>

namespace vorlix::api {
namespace {

// The first `n` Unicode scalar values of `text` (bytes that are not UTF-8 lead
// bytes count with the character they continue).
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue the previous character, so only the others start a new
    // one. With "hé!" and n = 1, the cut falls at the second lead byte, giving "h".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace

ApiError ApiError::network(std::string cause) { return {Kind::Network, 0, std::move(cause)}; }
ApiError ApiError::unexpected_status(std::uint16_t status, std::string_view body) {
  // Truncates the body to 500 characters without splitting a multi-byte character.
  return {Kind::UnexpectedStatus, status, std::string(first_chars(body, 500))};
}
ApiError ApiError::session_expired() { return {Kind::SessionExpired, 0, {}}; }
ApiError ApiError::precondition_failed(json::Value current) {
  ApiError e{Kind::PreconditionFailed, 0, {}};
  e.current_ = std::move(current);
  return e;
}
ApiError ApiError::rate_limited() { return {Kind::RateLimited, 0, {}}; }
ApiError ApiError::rejected(std::uint16_t status, std::string message) {
  return {Kind::Rejected, status, std::move(message)};
}
ApiError ApiError::auth(std::string text) { return {Kind::Auth, 0, std::move(text)}; }
ApiError ApiError::other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
ApiError ApiError::cancelled(std::string text) { return {Kind::Cancelled, 0, std::move(text)}; }
ApiError ApiError::reset_required(std::string text) { return {Kind::ResetRequired, 0, std::move(text)}; }

std::string ApiError::text() const {
  switch (kind_) {
    case Kind::Network: return fmt::format("erreur réseau: {}", detail_);
    case Kind::UnexpectedStatus: return fmt::format("réponse inattendue du serveur ({}): {}", status_, detail_);
    case Kind::SessionExpired: return "session expirée, reconnexion requise";
    case Kind::PreconditionFailed: return "précondition échouée (fichier modifié côté serveur)";
    case Kind::RateLimited: return "limite de requêtes atteinte";
    case Kind::Rejected: return detail_;
    case Kind::Auth: return fmt::format("erreur d'authentification: {}", detail_);
    case Kind::Other:
    case Kind::Cancelled:
    case Kind::ResetRequired: return detail_;
  }
  // Reached only for a kind value outside the listed cases.
  return detail_;
}

ApiError api_error_from_response(std::uint16_t status, std::string_view body) {
  auto parsed = json::parse(body);
  // A body that does not parse, or is not an object, leaves object null, and the kind then follows
  // from the status alone.
  const json::Value* object = parsed && parsed->kind() == json::Value::Kind::Object ? &*parsed : nullptr;
  switch (status) {
    case 401: return ApiError::session_expired();
    case 412: {
      const json::Value* current = object ? object->find("current") : nullptr;
      // Without a "current" member, the error carries a default-constructed json::Value.
      return ApiError::precondition_failed(current ? *current : json::Value{});
    }
    case 429: return ApiError::rate_limited();
    case 400:
    case 403:
    case 404:
    case 409:
    case 410: {
      const json::Value* error = object ? object->find("error") : nullptr;
      // A missing or non-string "error" falls back to a generic refusal text, still with the same
      // status.
      if (error && error->kind() == json::Value::Kind::String) return ApiError::rejected(status, error->as_string());
      return ApiError::rejected(status, "requête refusée");
    }
    default: return ApiError::unexpected_status(status, body);
  }
}

}  // namespace vorlix::api
