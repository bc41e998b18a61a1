#pragma once

// The account commands behind the page's account overlay: register by e-mail code, log in with
// validation, check, report, store and remove the proxy account.

#include <string>

#include "app/command.hpp"

namespace pebblet {

// Asks the proxy to mail a registration code to `email`.
Task<Result<Null>> proxy_auth_request(AppState& state, std::string email);
// Registers the account with the mailed code and stores it; returns the new account id.
Task<Result<std::string>> proxy_auth_verify_and_store(AppState& state, std::string email,
                                                      std::string code, std::string password);
// Stores the account only after the proxy has accepted it.
Task<Result<Null>> proxy_login_with_validation(AppState& state, std::string account_id,
                                               std::string password);
// Whether the proxy accepts the stored account; false for every problem of the proxy call. Always
// true for the desktop's own local proxy, whose account the desktop makes itself.
Task<Result<bool>> proxy_validate_stored(AppState& state);
// {"has_credentials": bool, "account_id": string or null, "local_proxy": bool}; the password
// never leaves the host. For the local proxy (no sign-up): has_credentials true, no account id,
// and "code_log", the file where a code asked for by hand is written.
Result<Json> proxy_get_account_status(const AppDirs& dirs, AppState& state);
// Stores an account without asking the proxy.
Result<Null> proxy_set_credentials(AppState& state, std::string account_id, std::string password);
Result<Null> proxy_clear_credentials(AppState& state);

}  // namespace pebblet
