// An in-memory app::Keychain for tests that need no real secret store.
// `unavailable` makes every call fail as a store without Secret Service would;
// `refused` makes the deletion of the entries it names fail. Every deletion
// attempted is recorded in order. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
    deletions_.push_back(account);
    if (unavailable) return std::unexpected(app::KeychainError::unavailable(*unavailable));
    if (refused.contains(account)) return std::unexpected(app::KeychainError::unavailable("refusé"));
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

  std::vector<std::string> deletions() const {
    std::lock_guard lock(mu_);
    return deletions_;
  }

  std::optional<std::string> unavailable;  // set before use
  std::set<std::string> refused;           // set before use

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> entries_;
  mutable std::vector<std::string> deletions_;
};

}  // namespace vorlix::test
