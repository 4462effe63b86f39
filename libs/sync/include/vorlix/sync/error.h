// The error of the engine's pass and of the steps that can end it for a reason
// the caller must tell apart: the kind decides, the text is what is shown and
// logged, unchanged. Values are plain data; copy freely between threads.
#pragma once

#include <string>
#include <utility>

#include "vorlix/api/error.h"

namespace vorlix::sync {

class SyncError {
 public:
  enum class Kind {
    Cancelled,         // the cancel flag stopped the pass ("SYNC_CANCELLED...")
    RecoveryRequired,  // a started move journal cannot be settled ("RECOVERY_REQUIRED: ...")
    ResetRequired,     // the feed's anchor expired and was forgotten ("SYNC_RESET_REQUIRED: ...")
    SessionExpired,    // the service no longer accepts the session ("session expirée, reconnexion requise")
    Suspended,         // the mass-deletion guard held the pass back ("... suspendue par sécurité. ...")
    // What the service or the transport said (sync_error_from_api): never read
    // from a step's own text, which can hold a file's path or name.
    Network,               // the service could not be reached
    StorageFull,           // the service's reply says the account's storage is full
    VerificationRequired,  // the service's reply asks for a verification in the browser
    Other,                 // any other failure of a step
  };

  // A plain text is an Other error, so a step's text error passes through unchanged.
  SyncError(std::string text) : SyncError(Kind::Other, std::move(text)) {}  // NOLINT(google-explicit-constructor)
  SyncError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static SyncError cancelled(std::string text) { return {Kind::Cancelled, std::move(text)}; }
  static SyncError recovery_required(std::string text) { return {Kind::RecoveryRequired, std::move(text)}; }
  static SyncError suspended(std::string text) { return {Kind::Suspended, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  bool operator==(const SyncError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

// An exchange's error with its kind carried over: Cancelled, ResetRequired,
// SessionExpired and Network keep theirs; any other is what the words of its
// own text say (kind_said_by), a text that holds no local path. The text is
// ApiError::text().
SyncError sync_error_from_api(const api::ApiError& error);

}  // namespace vorlix::sync
