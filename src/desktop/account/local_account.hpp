#pragma once

// The account on the desktop's own local proxy. Nobody signs up there: the first time the local
// proxy is needed, a random account is made and kept in the Secret Service (service "pebblet",
// account "local_proxy_account", the JSON of ProxyCredentials), and the desktop hands it to the
// proxy it starts, which creates it on its side. The account a user registered on another proxy
// (kProxyCredentialsKey) is a separate item, so switching between proxies loses neither.

#include <optional>
#include <string_view>

#include "account/credentials.hpp"
#include "core/error.hpp"
#include "platform/vault.hpp"

namespace pebblet {

inline constexpr SecretKey kLocalProxyAccountKey{"pebblet", "local_proxy_account"};

// True when `base_url` is the desktop's own local proxy (its fixed address, served on a socket,
// trailing slashes aside).
bool is_local_proxy(std::string_view base_url);

// The local proxy's account: the stored one, or a new random one (a UUID and 32 random bytes in
// hex) stored first. Calls from several threads make one account.
Result<ProxyCredentials> local_proxy_account(Vault& vault);

// The account to send to the proxy at `base_url`: the local account for the local proxy, the
// stored account (if any) for any other.
Result<std::optional<ProxyCredentials>> credentials_for_proxy(std::string_view base_url,
                                                              Vault& vault);

}  // namespace pebblet
