/*
 * Carries out the proxy's account calls over HTTP. Each call goes through post_accepted, which
 * appends its path to the base URL, sends a POST, and turns both transport errors and non-2xx
 * answers into failures. Verify and validate then read the body into an AccountAnswer. A body that
 * is not strict JSON, lacks a field or has the wrong record fails the same way, with the prefix
 * "error decoding response body: ". A well-formed answer with `ok` false becomes its own message
 * error.
 */
#include "account/proxy_auth.hpp"

#include <cstdlib>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

// Posts to `base_url` + `path` and keeps only answers with a 2xx status.
Result<HttpResponse> post_accepted(const HttpClient& http, const std::string& base_url,
                                   std::string_view path, HttpBody body, HttpAuth auth = {}) {
  HttpRequest request;
  request.url = without_trailing_slashes(base_url) + std::string(path);
  request.body = std::move(body);
  request.auth = std::move(auth);
  auto response = http.post(request);
  if (!response) return fail(response.error());
  // A reply outside 2xx is never parsed; its error comes from refused.
  if (!response->success()) return fail(refused(*response));
  return response;
}

// The proxy's answers to /auth/verify and /auth/validate: `ok` and `accountId` are both required,
// also when `ok` is false.
struct AccountAnswer {
  bool ok = false;
  std::string account_id;
};

Result<AccountAnswer> parse_account_answer(const HttpResponse& response, std::string_view record) {
  auto json = parse_json_strict(response.body);
  if (!json) return fail(QuilloError::http("error decoding response body: " + json.error()));
  auto answer = [&]() -> Expected<AccountAnswer, std::string> {
    // The checks run in order: the record, then `ok`, then `accountId`. The first one that fails
    // is the one reported.
    if (auto ok = expect_record(*json, record); !ok) return Unexpected{ok.error()};
    auto ok = read_field(*json, "ok", read_bool);
    if (!ok) return Unexpected{ok.error()};
    auto id = read_field(*json, "accountId", read_string);
    if (!id) return Unexpected{id.error()};
    return AccountAnswer{*ok, std::move(*id)};
  }();
  if (!answer) return fail(QuilloError::http("error decoding response body: " + answer.error()));
  return std::move(*answer);
}

}  // namespace

std::string proxy_base_url(const QuilloConfig& config) {
  // A variable holding bytes that are not valid UTF-8 is treated as unset, and the configured URL
  // is used instead.
  if (const char* env = std::getenv("QUILLO_PROXY_URL"); env != nullptr && is_valid_utf8(env)) {
    return env;
  }
  return config.openai.base_url;
}

Status request_email_code(const HttpClient& http, const std::string& base_url,
                          const std::string& email) {
  Json body = Json::object();
  body["email"] = email;
  auto response = post_accepted(http, base_url, "/auth/request", JsonBody{dump_compact(body)});
  if (!response) return fail(response.error());
  return {};
}

Result<ProxyCredentials> verify_email_code_and_create_account(const HttpClient& http,
                                                              const std::string& base_url,
                                                              const std::string& email,
                                                              const std::string& code,
                                                              const std::string& password) {
  Json body = Json::object();
  body["code"] = code;
  body["email"] = email;
  body["password"] = password;
  auto response = post_accepted(http, base_url, "/auth/verify", JsonBody{dump_compact(body)});
  if (!response) return fail(response.error());
  auto answer = parse_account_answer(*response, "VerifyResponse");
  if (!answer) return fail(answer.error());
  if (!answer->ok) return fail(QuilloError::message("verify failed"));
  // The account id comes from the proxy's answer and the password from the caller, since
  // AccountAnswer holds no password.
  return ProxyCredentials{std::move(answer->account_id), password};
}

Status validate_credentials(const HttpClient& http, const std::string& base_url,
                            const ProxyCredentials& credentials) {
  // The request has no body; the account id and password travel only as Basic authentication.
  auto response = post_accepted(http, base_url, "/auth/validate", NoBody{},
                                BasicAuth{credentials.account_id, credentials.password});
  if (!response) return fail(response.error());
  auto answer = parse_account_answer(*response, "ValidateResponse");
  if (!answer) return fail(answer.error());
  if (!answer->ok) return fail(QuilloError::message("invalid credentials"));
  return {};
}

}  // namespace pebblet
