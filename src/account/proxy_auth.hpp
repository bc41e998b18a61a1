#pragma once

// The chat proxy's account calls. The proxy admits only registered accounts: an account is made
// by an e-mail code (request, then verify with a chosen password) and checked by validation with
// HTTP Basic authentication.

#include <string>

#include "account/credentials.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace pebblet {

// The proxy's base URL: the environment variable QUILLO_PROXY_URL when it is set and holds valid
// UTF-8 (even when empty), otherwise `openai.base_url` of `config`. Account work, transcription
// and the "open_ai" chat path all go there.
std::string proxy_base_url(const QuilloConfig& config);

// POST /auth/request {"email"}: the proxy mails a code to the address.
Status request_email_code(const HttpClient& http, const std::string& base_url,
                          const std::string& email);

// POST /auth/verify {"code","email","password"}: creates the account and returns it with the
// password that was sent. An answer with `ok` false fails with the message "verify failed".
Result<ProxyCredentials> verify_email_code_and_create_account(const HttpClient& http,
                                                              const std::string& base_url,
                                                              const std::string& email,
                                                              const std::string& code,
                                                              const std::string& password);

// POST /auth/validate with Basic authentication and no body. An answer with `ok` false fails with
// the message "invalid credentials".
Status validate_credentials(const HttpClient& http, const std::string& base_url,
                            const ProxyCredentials& credentials);

}  // namespace pebblet
