/*
 * Commands that sign up, log in and check an account with the chat proxy, built from the network
 * calls in proxy_auth and the credential store in state.vault. Each command that needs the proxy
 * first copies its base URL out of the locked configuration, then talks to the proxy through
 * state.http, and writes to the vault only after the proxy has accepted. Every failing step's
 * error is passed back unchanged and ends the command at once.
 */
#include "account/account_commands.hpp"

#include "account/credentials.hpp"
#include "account/proxy_auth.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

// The configuration is copied under its lock and the lock released before any network call.
CommandResult<std::string> proxy_base_url_of(AppState& state) {
  auto cfg = state.cfg.lock();
  if (!cfg) return Unexpected{cfg.error()};
  return proxy_base_url(**cfg);
}

// Checked before anything else: an account id of only white space or an empty password is never
// sent or stored. A password of spaces is a password.
CommandResult<ProxyCredentials> required_credentials(std::string account_id, std::string password) {
  if (is_blank(account_id) || password.empty()) return Unexpected{"account_id/password required"};
  return ProxyCredentials{std::move(account_id), std::move(password)};
}

}  // namespace

// The e-mail is sent as given, with no blank check. The proxy's answer holds nothing to keep, so
// success is just null.
CommandResult<Null> proxy_auth_request(AppState& state, std::string email) {
  auto base_url = proxy_base_url_of(state);
  if (!base_url) return Unexpected{base_url.error()};
  if (auto sent = request_email_code(state.http, *base_url, email); !sent) {
    return Unexpected{sent.error()};
  }
  return nullptr;
}

CommandResult<std::string> proxy_auth_verify_and_store(AppState& state, std::string email,
                                                       std::string code, std::string password) {
  auto base_url = proxy_base_url_of(state);
  if (!base_url) return Unexpected{base_url.error()};
  auto created = verify_email_code_and_create_account(state.http, *base_url, email, code, password);
  if (!created) return Unexpected{created.error()};
  // Stored last, so a failed registration leaves the previous account in place.
  if (auto stored = set_credentials(*state.vault, *created); !stored) {
    return Unexpected{stored.error()};
  }
  return std::move(created->account_id);
}

// The local checks run before the configuration is read, and the proxy must accept the pair before
// the vault is written, so a refused login leaves the stored account untouched.
CommandResult<Null> proxy_login_with_validation(AppState& state, std::string account_id,
                                                std::string password) {
  auto credentials = required_credentials(std::move(account_id), std::move(password));
  if (!credentials) return Unexpected{credentials.error()};
  auto base_url = proxy_base_url_of(state);
  if (!base_url) return Unexpected{base_url.error()};
  if (auto valid = validate_credentials(state.http, *base_url, *credentials); !valid) {
    return Unexpected{valid.error()};
  }
  if (auto stored = set_credentials(*state.vault, *credentials); !stored) {
    return Unexpected{stored.error()};
  }
  return nullptr;
}

// Errors come only from the configuration or from reading the vault. With nothing stored the
// answer is false, and no network call is made.
CommandResult<bool> proxy_validate_stored(AppState& state) {
  auto base_url = proxy_base_url_of(state);
  if (!base_url) return Unexpected{base_url.error()};
  auto stored = get_credentials(*state.vault);
  if (!stored) return Unexpected{stored.error()};
  if (!*stored) return false;
  // Unreachable proxy, refusal, unreadable answer and `ok` false all mean "not valid".
  return validate_credentials(state.http, *base_url, **stored).has_value();
}

// Answers from the vault alone. With nothing stored it returns {"has_credentials": false,
// "account_id": null}.
CommandResult<Json> proxy_get_account_status(AppState& state) {
  auto stored = get_credentials(*state.vault);
  if (!stored) return Unexpected{stored.error()};
  Json status = Json::object();
  status["has_credentials"] = stored->has_value();
  status["account_id"] = *stored ? Json((*stored)->account_id) : Json(nullptr);
  return status;
}

// Runs the same local checks as login, but stores the pair without asking the proxy.
CommandResult<Null> proxy_set_credentials(AppState& state, std::string account_id,
                                          std::string password) {
  auto credentials = required_credentials(std::move(account_id), std::move(password));
  if (!credentials) return Unexpected{credentials.error()};
  if (auto stored = set_credentials(*state.vault, *credentials); !stored) {
    return Unexpected{stored.error()};
  }
  return nullptr;
}

CommandResult<Null> proxy_clear_credentials(AppState& state) {
  if (auto cleared = clear_credentials(*state.vault); !cleared) return Unexpected{cleared.error()};
  return nullptr;
}

}  // namespace pebblet
