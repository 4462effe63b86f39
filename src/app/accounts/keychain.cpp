/*
 * Builds the display text of a secret-store error from its kind and description.
 */
#include "app/accounts/keychain.h"

namespace vorlix::app {

std::string KeychainError::text() const {
  if (kind_ == Kind::NoEntry) return "aucune entrée pour ce compte";
  return "trousseau indisponible: " + description_;
}

}  // namespace vorlix::app
