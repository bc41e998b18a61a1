/*
 * Builds the server's AccountHooks by wrapping each Accounts operation in a lambda that captures
 * the Accounts object by reference. The Accounts object must therefore outlive every copy of the
 * returned hooks.
 */
#pragma once

// The server's account hooks served by Accounts.

#include "proxy/accounts.hpp"
#include "proxy/server.hpp"

namespace pebblet::proxy {

inline AccountHooks hooks_for(Accounts& accounts) {
  AccountHooks h;
  h.request_code = [&accounts](std::string_view email) { return accounts.request_code(email); };
  h.verify = [&accounts](std::string_view email, std::string_view code, std::string_view password) {
    return accounts.verify(email, code, password);
  };
  h.authenticate = [&accounts](std::string_view user, std::string_view password) {
    return accounts.authenticate(user, password);
  };
  h.take_allowance = [&accounts](const std::string& id) { return accounts.take_allowance(id); };
  return h;
}

}  // namespace pebblet::proxy
