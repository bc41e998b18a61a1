#pragma once

// The operating system's store of secrets: one item per (service, account), holding text.
// Linux: the Secret Service (gnome-keyring, KWallet) through libsecret. Tests: MemoryVault.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace pebblet {

struct SecretKey {
  std::string_view service;
  std::string_view account;
};

// Failures carry the store's own message, worded for a user ("no Secret Service is running ...").
class Vault {
 public:
  virtual ~Vault() = default;

  // The item's text, or nullopt when there is no such item.
  virtual Expected<std::optional<std::string>, std::string> read(SecretKey key) = 0;
  // Creates the item or replaces its text.
  virtual Expected<void, std::string> write(SecretKey key, std::string_view secret) = 0;
  // Deletes the item; a missing item is success.
  virtual Expected<void, std::string> erase(SecretKey key) = 0;
};

// The Secret Service of the session bus. Every call gives up with a clear error after a while
// instead of waiting forever on a daemon that shows an unlock prompt or never answers.
std::unique_ptr<Vault> make_secret_service_vault();

}  // namespace pebblet
