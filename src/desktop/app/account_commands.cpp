#include "app/account_commands.hpp"

#include "account/credentials.hpp"
#include "account/local_account.hpp"
#include "account/proxy_auth.hpp"
#include "app/local_services.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

// Taken from a configuration copy, so no lock is held across the network call. The local proxy
// is started first when that is its address.
Result<std::string> proxy_base_url_of(AppState& state) {
  auto cfg = state.config_snapshot();
  if (!cfg) return fail(std::move(cfg).error());
  std::string base_url = proxy_base_url(*cfg);
  if (auto running = ensure_proxy_for(state, base_url); !running) return fail(running.error());
  return base_url;
}

// Checked before anything else: an account id of only white space or an empty password is never
// sent or stored. A password of spaces is a password.
Result<ProxyCredentials> required_credentials(std::string account_id, std::string password) {
  if (is_blank(account_id) || password.empty())
    return fail(QuilloError::plain("account_id/password required"));
  return ProxyCredentials{std::move(account_id), std::move(password)};
}

}  // namespace

Task<Result<Null>> proxy_auth_request(AppState& state, std::string email) {
  auto base_url = proxy_base_url_of(state);
  if (!base_url) co_return fail(std::move(base_url).error());
  if (auto sent = co_await request_email_code(state.http, *base_url, email); !sent) {
    co_return fail(std::move(sent).error());
  }
  co_return nullptr;
}

Task<Result<std::string>> proxy_auth_verify_and_store(AppState& state, std::string email,
                                                      std::string code, std::string password) {
  auto base_url = proxy_base_url_of(state);
  if (!base_url) co_return fail(std::move(base_url).error());
  auto created =
      co_await verify_email_code_and_create_account(state.http, *base_url, email, code, password);
  if (!created) co_return fail(std::move(created).error());
  // Stored last, so a failed registration leaves the previous account in place.
  if (auto stored = set_credentials(*state.vault, *created); !stored) {
    co_return fail(std::move(stored).error());
  }
  co_return std::move(created->account_id);
}

Task<Result<Null>> proxy_login_with_validation(AppState& state, std::string account_id,
                                               std::string password) {
  auto credentials = required_credentials(std::move(account_id), std::move(password));
  if (!credentials) co_return fail(std::move(credentials).error());
  auto base_url = proxy_base_url_of(state);
  if (!base_url) co_return fail(std::move(base_url).error());
  if (auto valid = co_await validate_credentials(state.http, *base_url, *credentials); !valid) {
    co_return fail(std::move(valid).error());
  }
  if (auto stored = set_credentials(*state.vault, *credentials); !stored) {
    co_return fail(std::move(stored).error());
  }
  co_return nullptr;
}

Task<Result<bool>> proxy_validate_stored(AppState& state) {
  auto cfg = state.config_snapshot();
  if (!cfg) co_return fail(std::move(cfg).error());
  // The local proxy's account is the desktop's own, made and handed over when the proxy starts:
  // there is nothing for the user to sign into, and nothing worth starting the proxy for yet.
  if (is_local_proxy(proxy_base_url(*cfg))) co_return true;
  auto stored = get_credentials(*state.vault);
  if (!stored) co_return fail(std::move(stored).error());
  if (!*stored) co_return false;
  // Only with an account to check is the local proxy worth starting; one that cannot start
  // means "not valid", like an unreachable one.
  const std::string base_url_text = proxy_base_url(*cfg);
  if (!ensure_proxy_for(state, base_url_text)) co_return false;
  const std::string* base_url = &base_url_text;
  // Unreachable proxy, refusal, unreadable answer and `ok` false all mean "not valid".
  co_return (co_await validate_credentials(state.http, *base_url, **stored)).has_value();
}

Result<Json> proxy_get_account_status(const AppDirs& dirs, AppState& state) {
  auto cfg = state.config_snapshot();
  if (!cfg) return fail(std::move(cfg).error());
  Json status = Json::object();
  if (is_local_proxy(proxy_base_url(*cfg))) {
    // No sign-up there: the desktop's own account is used (see local_proxy_account). A code asked
    // for by hand is written into the local proxy's log, which the card names.
    status["has_credentials"] = true;
    status["account_id"] = nullptr;
    status["local_proxy"] = true;
    status["code_log"] = (dirs.cache / "proxy.log").string();
    return status;
  }
  auto stored = get_credentials(*state.vault);
  if (!stored) return fail(std::move(stored).error());
  status["has_credentials"] = stored->has_value();
  status["account_id"] = *stored ? Json((*stored)->account_id) : Json(nullptr);
  status["local_proxy"] = false;
  return status;
}

Result<Null> proxy_set_credentials(AppState& state, std::string account_id, std::string password) {
  auto credentials = required_credentials(std::move(account_id), std::move(password));
  if (!credentials) return fail(std::move(credentials).error());
  if (auto stored = set_credentials(*state.vault, *credentials); !stored) {
    return fail(std::move(stored).error());
  }
  return nullptr;
}

Result<Null> proxy_clear_credentials(AppState& state) {
  if (auto cleared = clear_credentials(*state.vault); !cleared)
    return fail(std::move(cleared).error());
  return nullptr;
}

}  // namespace pebblet
