#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/vault.hpp"

namespace pebblet {

// A vault kept in memory, for tests: items by (service, account), and a failure that a test can
// switch on to stand for a store that refuses.
class MemoryVault final : public Vault {
 public:
  Expected<std::optional<std::string>, std::string> read(SecretKey key) override {
    std::lock_guard lock(mutex_);
    if (failure_) return Unexpected{*failure_};
    auto it = items_.find(index(key));
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Expected<void, std::string> write(SecretKey key, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (failure_) return Unexpected{*failure_};
    items_[index(key)] = std::string(secret);
    return {};
  }
  Expected<void, std::string> erase(SecretKey key) override {
    std::lock_guard lock(mutex_);
    if (failure_) return Unexpected{*failure_};
    items_.erase(index(key));
    return {};
  }

  // Every later call fails with `message` until cleared with nullopt.
  void fail_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }

 private:
  static std::pair<std::string, std::string> index(SecretKey key) {
    return {std::string(key.service), std::string(key.account)};
  }

  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> failure_;
};

}  // namespace pebblet
