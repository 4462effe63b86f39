#include "vorlix/sync/error.h"

namespace vorlix::sync {

SyncError sync_error_from_api(const api::ApiError& error) {
  switch (error.kind()) {
    case api::ApiError::Kind::Cancelled: return {SyncError::Kind::Cancelled, error.text()};
    case api::ApiError::Kind::ResetRequired: return {SyncError::Kind::ResetRequired, error.text()};
    case api::ApiError::Kind::SessionExpired: return {SyncError::Kind::SessionExpired, error.text()};
    default: return {SyncError::Kind::Other, error.text()};
  }
}

}  // namespace vorlix::sync
