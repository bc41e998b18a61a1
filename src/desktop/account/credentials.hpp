#pragma once

// The proxy account, kept in the operating system's secret store and nowhere else: one item,
// service "pebblet", account "proxy_credentials", holding the compact JSON of ProxyCredentials.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/vault.hpp"

namespace pebblet {

struct ProxyCredentials {
  std::string account_id;
  std::string password;
  friend bool operator==(const ProxyCredentials&, const ProxyCredentials&) = default;
};

inline constexpr SecretKey kProxyCredentialsKey{"pebblet", "proxy_credentials"};

// The stored account when it is usable (an account id that is not blank and a password that is
// not empty), exactly as stored; nullopt when nothing usable is stored. A stored item that is not a
// credentials record fails with a Json error; a store failure with a Message error.
Result<std::optional<ProxyCredentials>> get_credentials(Vault& vault);
// A failure of the secret store itself (it did not answer, or refused): the user has to start or
// unlock their keyring. The store's own words, with the code keyring_unavailable.
QuilloError keyring_failure(const std::string& text);

// Creates the item or replaces it.
Status set_credentials(Vault& vault, const ProxyCredentials& credentials);
// Deletes the item; nothing stored is success. Never reads the item, so it also clears one that
// cannot be read.
Status clear_credentials(Vault& vault);

}  // namespace pebblet
