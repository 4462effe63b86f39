// An in-memory app::Keychain for tests that need no real secret store.
// `unavailable` makes every call fail as a store without Secret Service would.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/accounts/keychain.h"

namespace vorlix::test {

class FakeKeychain final : public app::Keychain {
 public:
  std::expected<std::string, app::KeychainError> read_entry(const std::string& account) const override {
    std::lock_guard lock(mu_);
    if (unavailable) return std::unexpected(app::KeychainError::unavailable(*unavailable));
    const auto it = entries_.find(account);
    if (it == entries_.end()) return std::unexpected(app::KeychainError::no_entry());
    return it->second;
  }
  std::expected<void, app::KeychainError> delete_entry(const std::string& account) const override {
    std::lock_guard lock(mu_);
    if (unavailable) return std::unexpected(app::KeychainError::unavailable(*unavailable));
    entries_.erase(account);
    return {};
  }
  void put(const std::string& account, const std::string& secret) {
    std::lock_guard lock(mu_);
    entries_[account] = secret;
  }
  std::optional<std::string> get(const std::string& account) const {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(account);
    return it == entries_.end() ? std::nullopt : std::optional(it->second);
  }

  std::optional<std::string> unavailable;  // set before use

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> entries_;
};

}  // namespace vorlix::test
