/*
 * Turns an API error into a sync error with the same text, mapping four kinds one to one and
 * deriving any other kind from the error's text.
 */
#include "vorlix/sync/error.h"

#include "vorlix/sync/user_messages.h"

namespace vorlix::sync {

SyncError sync_error_from_api(const api::ApiError& error) {
  switch (error.kind()) {
    case api::ApiError::Kind::Cancelled: return {SyncError::Kind::Cancelled, error.text()};
    case api::ApiError::Kind::ResetRequired: return {SyncError::Kind::ResetRequired, error.text()};
    case api::ApiError::Kind::SessionExpired: return {SyncError::Kind::SessionExpired, error.text()};
    case api::ApiError::Kind::Network: return {SyncError::Kind::Network, error.text()};
    // Every other API kind falls through here, so the sync kind is chosen by kind_said_by from the
    // message text rather than from the API kind.
    default: return {kind_said_by(error.text()), error.text()};
  }
}

}  // namespace vorlix::sync
