#include "account/proxy_auth.hpp"

#include <cstdlib>

#include "account/error_kinds.hpp"
#include "core/error_codes.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace pebblet {
namespace {

// A request to `base_url` + `path`, with the short time limit of the account calls. Requests are
// built by plain functions like this one, never inside a coroutine: GCC 12 destroys braced
// temporaries in a coroutine body twice.
HttpRequest account_call(const std::string& base_url, std::string_view path, HttpBody body,
                         HttpAuth auth = {}, std::vector<std::string> secrets = {}) {
  HttpRequest request;
  request.url = without_trailing_slashes(base_url) + std::string(path);
  request.body = std::move(body);
  request.auth = std::move(auth);
  request.limits = kAccountLimits;
  request.secrets = std::move(secrets);
  return request;
}

HttpRequest request_code_call(const std::string& base_url, const std::string& email) {
  Json body = Json::object();
  body["email"] = email;
  return account_call(base_url, "/auth/request", JsonBody{dump_compact(body)});
}

HttpRequest verify_call(const std::string& base_url, const std::string& email,
                        const std::string& code, const std::string& password) {
  Json body = Json::object();
  body["code"] = code;
  body["email"] = email;
  body["password"] = password;
  // The password also travels in the body, where an echoing server could show it.
  return account_call(base_url, "/auth/verify", JsonBody{dump_compact(body)}, {}, {password});
}

HttpRequest validate_call(const std::string& base_url, const ProxyCredentials& credentials) {
  return account_call(base_url, "/auth/validate", NoBody{},
                      BasicAuth{credentials.account_id, credentials.password});
}

// Sends `request` and keeps only answers with a 2xx status.
Task<Result<HttpResponse>> post_accepted(const HttpClient& http, HttpRequest request) {
  auto response = co_await http.send(std::move(request));
  if (!response) co_return fail(proxy_failure(std::move(response).error()));
  if (!response->success()) co_return fail(proxy_failure(refused(*response)));
  co_return response;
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
  if (const char* env = std::getenv("QUILLO_PROXY_URL"); env != nullptr && is_valid_utf8(env)) {
    return env;
  }
  return config.openai.base_url;
}

Task<Status> request_email_code(const HttpClient& http, std::string base_url, std::string email) {
  HttpRequest request = request_code_call(base_url, email);
  auto response = co_await post_accepted(http, std::move(request));
  if (!response) co_return fail(std::move(response).error());
  co_return Status();
}

Task<Result<ProxyCredentials>> verify_email_code_and_create_account(const HttpClient& http,
                                                                    std::string base_url,
                                                                    std::string email,
                                                                    std::string code,
                                                                    std::string password) {
  HttpRequest request = verify_call(base_url, email, code, password);
  auto response = co_await post_accepted(http, std::move(request));
  if (!response) co_return fail(std::move(response).error());
  auto answer = parse_account_answer(*response, "VerifyResponse");
  if (!answer) co_return fail(std::move(answer).error());
  if (!answer->ok)
    co_return fail(QuilloError::message("verify failed").with_code(codes::kCodeInvalid));
  ProxyCredentials created;
  created.account_id = std::move(answer->account_id);
  created.password = std::move(password);
  co_return created;
}

Task<Status> validate_credentials(const HttpClient& http, std::string base_url,
                                  ProxyCredentials credentials) {
  HttpRequest request = validate_call(base_url, credentials);
  auto response = co_await post_accepted(http, std::move(request));
  if (!response) co_return fail(std::move(response).error());
  auto answer = parse_account_answer(*response, "ValidateResponse");
  if (!answer) co_return fail(std::move(answer).error());
  if (!answer->ok)
    co_return fail(QuilloError::message("invalid credentials").with_code(codes::kWrongPassword));
  co_return Status();
}

}  // namespace pebblet
