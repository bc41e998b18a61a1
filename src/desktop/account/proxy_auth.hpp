#pragma once

// The chat proxy's account calls. The proxy admits only registered accounts: an account is made
// by an e-mail code (request, then verify with a chosen password) and checked by validation with
// HTTP Basic authentication.

#include <string>

#include "account/credentials.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "net/http.hpp"

namespace pebblet {

// The proxy's base URL: the environment variable QUILLO_PROXY_URL when it is set and holds valid
// UTF-8 (even when empty), otherwise `openai.base_url` of `config`. Account work, transcription
// and the "open_ai" chat path all go there.
std::string proxy_base_url(const QuilloConfig& config);

// The calls are coroutines: no thread waits while they are on the network. Arguments are taken by
// value so that a task may outlive the caller's copies; only `http` must outlive it.

// POST /auth/request {"email"}: the proxy mails a code to the address.
Task<Status> request_email_code(const HttpClient& http, std::string base_url, std::string email);

// POST /auth/verify {"code","email","password"}: creates the account and returns it with the
// password that was sent. An answer with `ok` false fails with the message "verify failed".
Task<Result<ProxyCredentials>> verify_email_code_and_create_account(const HttpClient& http,
                                                                    std::string base_url,
                                                                    std::string email,
                                                                    std::string code,
                                                                    std::string password);

// POST /auth/validate with Basic authentication and no body. An answer with `ok` false fails with
// the message "invalid credentials".
Task<Status> validate_credentials(const HttpClient& http, std::string base_url,
                                  ProxyCredentials credentials);

}  // namespace pebblet
