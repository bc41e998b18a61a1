/*
 * Checks how failures from the chat proxy and from OpenAI-compatible services are given error
 * codes. code_for_answer reads an HTTP status and body, and an empty code means no specific kind
 * was recognized. proxy_failure and model_failure classify an existing QuilloError by whether it
 * came through the proxy or straight from the service, while keeping its displayed text.
 */
#include <gtest/gtest.h>

#include "account/error_kinds.hpp"
#include "core/error_codes.hpp"

namespace pebblet {
namespace {

// The proxy's answers as its server sends them, and an OpenAI-compatible service's own refusals
// that the proxy passes on unchanged.
TEST(ErrorKinds, AnswerTable) {
  struct Case {
    int status;
    const char* body;
    const char* code;
  };
  // A string error field marks the proxy's own answer, and an object error field marks a service
  // refusal passed on, so the same status can map differently. A 401 with a string error means
  // sign-in is needed, while a 401 with an object means the model key was refused.
  const Case cases[] = {
      {401, R"({"error":"Unauthorized"})", codes::kAuthRequired},
      {401, "missing proxy credentials", codes::kAuthRequired},
      {401, R"({"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}})",
       codes::kModelKeyRefused},
      {403, R"({"error":{"message":"forbidden"}})", codes::kModelKeyRefused},
      {403, R"({"error":"forbidden"})", ""},
      {429, R"({"error":"Daily limit exceeded"})", codes::kDailyLimit},
      // Asking for a code again too soon, or the service's own rate limit, is no daily limit.
      {429, R"({"error":"too_many_requests","message":"wait a minute"})", codes::kTooSoon},
      {429, R"({"error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})",
       codes::kModelBusy},
      {429, "Too Many Requests", ""},
      {503,
       R"({"error":"service_unavailable","message":"... No upstream chat service is configured: set ..."})",
       codes::kNoModelService},
      {503, R"({"error":"service_unavailable","message":"busy, try again shortly"})", ""},
      {502, R"({"error":"bad_gateway","message":"the upstream service did not answer properly"})",
       codes::kModelUnreachable},
      {502, "<html>Bad Gateway</html>", ""},
      {400,
       R"({"error":"validation_error","message":"the password must be at least 8 characters long"})",
       codes::kPasswordTooShort},
      {400, R"({"error":"validation_error","message":"the e-mail address is not valid: no @"})",
       codes::kEmailInvalid},
      {400,
       R"({"error":"validation_error","message":"the mail server does not accept this address; check it for typos"})",
       codes::kEmailInvalid},
      {400, R"({"error":"validation_error","message":"the request body is not JSON"})", ""},
      {409, R"({"error":"Account already exists"})", codes::kAccountExists},
      {404, R"({"error":{"message":"The model `gpt-9` does not exist","code":"model_not_found"}})",
       codes::kModelUnknown},
      {404, R"({"error":{"message":"model \"qwen\" not found, try pulling it first"}})",
       codes::kModelUnknown},
      {404, R"({"error":"not_found"})", ""},
      {400, R"({"error":{"message":"invalid model ID","code":null}})", codes::kModelUnknown},
      {500, R"({"error":"internal_error"})", ""},
      {503, "", ""},
      {401, "{not json", codes::kAuthRequired},
  };
  // Plain-text or unparseable bodies get a code only where the status alone decides, as with 401;
  // here 429, 502 and 503 without a recognized body get none.
  for (const auto& c : cases) {
    EXPECT_EQ(code_for_answer(c.status, c.body), c.code) << c.status << " " << c.body;
  }
}

TEST(ErrorKinds, ProxyAndModelFailuresKeepTheirText) {
  // A proxy's 401 answer, classified below both as a proxy failure and as a model failure.
  const QuilloError refused = QuilloError::http_status(401, R"({"error":"Unauthorized"})");
  // A connection failure tagged kConnectFailed becomes proxy-unreachable or model-unreachable
  // depending on which path it took.
  const QuilloError unreachable =
      QuilloError::http("Couldn't connect to server").with_code(codes::kConnectFailed);
  struct Case {
    QuilloError error;
    bool proxy;
    const char* code;
  };
  // A timeout through the proxy and a plain message on the model path get no code.
  const Case cases[] = {
      {refused, true, codes::kAuthRequired},
      // Straight to the service, any 401 is the key's, whatever its body.
      {refused, false, codes::kModelKeyRefused},
      {unreachable, true, codes::kProxyUnreachable},
      {unreachable, false, codes::kModelUnreachable},
      {QuilloError::http("Timeout was reached"), true, ""},
      {QuilloError::plain("empty message"), false, ""},
  };
  for (const auto& c : cases) {
    // Classification only attaches a code: the display text must stay the one the error already
    // had.
    const QuilloError classified = c.proxy ? proxy_failure(c.error) : model_failure(c.error);
    EXPECT_EQ(classified.code(), c.code) << c.error.display();
    EXPECT_EQ(classified.display(), c.error.display());
  }
}

}  // namespace
}  // namespace pebblet
