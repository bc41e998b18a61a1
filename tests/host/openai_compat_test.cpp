#include "chat/openai_compat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "account/credentials.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPath = "/v1/chat/completions";

using test::ScopedEnv;

std::string reply_with(const std::string& content_json) {
  return R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":)" +
         content_json + R"(},"finish_reason":"stop"}],"usage":{"total_tokens":3}})";
}

ChatCompletionsRequest two_messages() {
  return {"grok-3-mini", {{"system", "Be calm."}, {"user", "こんにちは \"you\"\n"}}, 0.7f};
}

class ChatCompletionsTest : public ::testing::Test {
 protected:
  Result<std::string> call(const std::string& base_url, const std::string& api_key = "",
                           const std::optional<ProxyCredentials>& credentials = std::nullopt) {
    return sync_wait(chat_completions(http, base_url, api_key, credentials, two_messages()));
  }
  std::optional<std::string> authorization() const {
    auto all = server.requests();
    if (all.size() != 1) {
      ADD_FAILURE() << "expected one request, got " << all.size();
      return std::nullopt;
    }
    return all[0].header("authorization");
  }

  FakeServer server;
  HttpClient http;
};

TEST_F(ChatCompletionsTest, PostsCompactBodyWithKeysInOrderAndReturnsFirstChoice) {
  server.reply(kPath, {200, R"({"choices":[{"message":{"role":"assistant","content":"  first\n"}},)"
                            R"({"message":{"role":"assistant","content":"second"}}]})"});
  auto reply = call(server.base_url());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply, "  first\n");  // returned as it came; the caller trims

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kPath);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"model":"grok-3-mini","messages":[{"role":"system","content":"Be calm."},)"
            R"({"role":"user","content":"こんにちは \"you\"\n"}],"temperature":0.7})");
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

TEST(ChatRequestJson, TemperatureIsLeftOutWhenAbsentAndWrittenShortestWhenSet) {
  ChatCompletionsRequest request{"m", {}, std::nullopt};
  EXPECT_EQ(dump_compact(chat_request_to_json(request)), R"({"model":"m","messages":[]})");
  const struct {
    float value;
    const char* text;
  } cases[] = {{0.7f, "0.7"}, {0.1f, "0.1"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {1.3f, "1.3"}};
  for (const auto& c : cases) {
    request.temperature = c.value;
    EXPECT_EQ(dump_compact(chat_request_to_json(request)),
              std::string(R"({"model":"m","messages":[],"temperature":)") + c.text + "}");
  }
}

TEST_F(ChatCompletionsTest, TrailingSlashesAreRemovedBeforeThePath) {
  server.reply(kPath, {200, reply_with(R"("ok")")});
  for (const std::string suffix : {"", "/", "///"}) {
    auto reply = call(server.base_url() + suffix);
    ASSERT_TRUE(reply) << suffix << ": " << reply.error().display();
    EXPECT_EQ(*reply, "ok");
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.target, kPath);
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(ChatCompletionsTest, AuthenticationBasicBeatsBearerBeatsNone) {
  server.reply(kPath, {200, reply_with(R"("ok")")});
  const ProxyCredentials account{"acc-1", "pa ss:word"};
  const struct {
    const char* name;
    std::string api_key;
    std::optional<ProxyCredentials> credentials;
    std::optional<std::string> header;
  } cases[] = {
      {"credentials win over a key", "sk-live", account, "Basic YWNjLTE6cGEgc3M6d29yZA=="},
      {"key sent untrimmed", "\tsk-live", std::nullopt, "Bearer \tsk-live"},
      {"blank key is no key", " \u3000\n", std::nullopt, std::nullopt},
      {"empty key", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    auto reply = call(server.base_url(), c.api_key, c.credentials);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().display();
    EXPECT_EQ(authorization(), c.header) << c.name;
  }
}

TEST_F(ChatCompletionsTest, RefusedAnswersKeepStatusAndBodyStart) {
  const struct {
    int status;
    std::string body;
    std::string display;
  } cases[] = {
      {401, R"({"error":"Unauthorized"})", R"(http status 401: {"error":"Unauthorized"})"},
      {429, "Daily limit exceeded", "http status 429: Daily limit exceeded"},
      {500, "", "http status 500: "},
      {403, "forbidden", "http status 403: forbidden"},
  };
  for (const auto& c : cases) {
    server.reply(kPath, {c.status, c.body, "text/plain"});
    auto reply = call(server.base_url());
    ASSERT_FALSE(reply) << c.status;
    EXPECT_EQ(reply.error().kind(), QuilloError::Kind::HttpStatus);
    EXPECT_EQ(reply.error().status(), c.status);
    EXPECT_EQ(reply.error().display(), c.display);
  }
}

TEST_F(ChatCompletionsTest, LongErrorBodyIsCutAt1200CharactersNotBytes) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += (i % 2 == 0) ? "あ" : "😀";
  std::string first1200;
  for (int i = 0; i < 1200; ++i) first1200 += (i % 2 == 0) ? "あ" : "😀";
  server.reply(kPath, {503, body, "text/plain; charset=utf-8"});
  auto reply = call(server.base_url());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(), "http status 503: " + first1200);
}

TEST_F(ChatCompletionsTest, UnreachableEndpointIsAnHttpError) {
  auto reply = call(testing::unreachable_base_url());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), QuilloError::Kind::Http);
  EXPECT_THAT(reply.error().display(), StartsWith("http error: "));
}

TEST_F(ChatCompletionsTest, KeyThatIsNotAHeaderValueIsRefusedBeforeSending) {
  server.reply(kPath, {200, reply_with(R"("ok")")});
  auto reply = call(server.base_url(), "sk-live\r\nX-Injected: 1");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), QuilloError::Kind::Http);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ChatCompletionsTest, MalformedSuccessfulAnswersAreDecodingErrors) {
  const struct {
    const char* name;
    std::string body;
    const char* reason;  // part of the decoding error text
  } cases[] = {
      {"not json", "<html>gateway</html>", ""},
      {"empty body", "", ""},
      {"top level array", R"([{"choices":[]}])", "expected struct ChatCompletionsResponse"},
      {"no choices", R"({"id":"x"})", "missing field `choices`"},
      {"choices null", R"({"choices":null})", "invalid type: null"},
      {"choices an object", R"({"choices":{"message":{}}})", "expected a sequence"},
      {"choice without message", R"({"choices":[{"index":0}]})", "missing field `message`"},
      {"message without content", R"({"choices":[{"message":{"role":"assistant"}}]})",
       "missing field `content`"},
      {"content null", R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
       "invalid type: null, expected a string"},
      {"role missing", R"({"choices":[{"message":{"content":"hi"}}]})", "missing field `role`"},
      {"role a number", R"({"choices":[{"message":{"role":1,"content":"hi"}}]})",
       "expected a string"},
      {"duplicate key", R"({"choices":[],"choices":[]})", "duplicate field `choices`"},
      {"a later choice broken",
       R"({"choices":[{"message":{"role":"assistant","content":"ok"}},{"message":null}]})",
       "expected struct ChatMessage"},
  };
  for (const auto& c : cases) {
    server.reply(kPath, {200, c.body});
    auto reply = call(server.base_url());
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind(), QuilloError::Kind::Http) << c.name;
    EXPECT_THAT(reply.error().display(), StartsWith("http error: ")) << c.name;
    EXPECT_THAT(reply.error().display(), HasSubstr(c.reason)) << c.name;
  }
}

TEST_F(ChatCompletionsTest, EmptyChoicesGiveTheEmptyReplyAndUnknownKeysAreIgnored) {
  server.reply(kPath, {200, R"({"object":"chat.completion","choices":[],"usage":null})"});
  auto empty = call(server.base_url());
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, "");

  server.reply(kPath, {200, reply_with(R"("なのだ")")});
  auto reply = call(server.base_url());
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply, "なのだ");
}

// ---- endpoint selection ---------------------------------------------------------------------

QuilloConfig selection_config(Provider provider) {
  QuilloConfig cfg;
  cfg.provider = provider;
  cfg.openai = {"sk-openai-unused", "proxy-model", "whisper-1", "https://proxy.example/"};
  cfg.grok = {"", "grok-model", "https://grok.example//"};
  return cfg;
}

TEST(ChatEndpoint, OpenAiUsesTheProxyModelAndStoredAccountButNeverTheOpenAiKey) {
  ScopedEnv proxy("QUILLO_PROXY_URL", nullptr);
  MemoryVault vault;
  auto none = select_chat_endpoint(selection_config(Provider::OpenAi), vault);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(none->base_url, "https://proxy.example/");
  EXPECT_EQ(none->model, "proxy-model");
  EXPECT_EQ(none->api_key, "");
  EXPECT_EQ(none->credentials, std::nullopt);

  ASSERT_TRUE(set_credentials(vault, {"acc-9", "secret"}));
  auto stored = select_chat_endpoint(selection_config(Provider::OpenAi), vault);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->credentials, (ProxyCredentials{"acc-9", "secret"}));
  EXPECT_EQ(stored->api_key, "");
}

TEST(ChatEndpoint, ProxyUrlFromTheEnvironmentWinsEvenWhenEmpty) {
  MemoryVault vault;
  for (const char* value : {"http://127.0.0.1:9/", ""}) {
    ScopedEnv proxy("QUILLO_PROXY_URL", value);
    auto endpoint = select_chat_endpoint(selection_config(Provider::OpenAi), vault);
    ASSERT_TRUE(endpoint) << endpoint.error().display();
    EXPECT_EQ(endpoint->base_url, value);
  }
}

TEST(ChatEndpoint, OpenAiFailsWithTheCredentialStoreError) {
  ScopedEnv proxy("QUILLO_PROXY_URL", nullptr);
  MemoryVault vault;
  ASSERT_TRUE(vault.write(kProxyCredentialsKey, "not json"));
  auto garbled = select_chat_endpoint(selection_config(Provider::OpenAi), vault);
  ASSERT_FALSE(garbled);
  EXPECT_THAT(garbled.error().display(), StartsWith("json error: "));

  vault.fail_with("no Secret Service is running");
  auto refused = select_chat_endpoint(selection_config(Provider::OpenAi), vault);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            QuilloError::message("no Secret Service is running").display());
}

TEST(ChatEndpoint, GrokKeyFallsBackToTheEnvironmentOnlyWhenBlank) {
  MemoryVault vault;
  vault.fail_with("must not be read for grok");
  const struct {
    const char* name;
    std::string config_key;
    const char* env_key;
    std::string expected;
  } cases[] = {
      {"configured key kept untrimmed", " xai-config ", "xai-env", " xai-config "},
      {"blank key takes the environment", " \u3000 ", "xai-env", "xai-env"},
      {"blank key, no environment", "   ", nullptr, ""},
      {"environment key not valid UTF-8", "", "xai-\xff", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("XAI_API_KEY", c.env_key);
    auto cfg = selection_config(Provider::Grok);
    cfg.grok.api_key = c.config_key;
    auto endpoint = select_chat_endpoint(cfg, vault);
    ASSERT_TRUE(endpoint) << c.name << ": " << endpoint.error().display();
    EXPECT_EQ(endpoint->api_key, c.expected) << c.name;
    EXPECT_EQ(endpoint->base_url, "https://grok.example//") << c.name;
    EXPECT_EQ(endpoint->model, "grok-model") << c.name;
    EXPECT_EQ(endpoint->credentials, std::nullopt) << c.name;
  }
}

// Selection and call together, as a turn uses them.
class SelectedEndpointTest : public ChatCompletionsTest {
 protected:
  std::optional<std::string> authorization_for(const QuilloConfig& cfg) {
    server.clear_requests();
    auto endpoint = select_chat_endpoint(cfg, vault);
    if (!endpoint) {
      ADD_FAILURE() << endpoint.error().display();
      return std::nullopt;
    }
    auto reply = sync_wait(chat_completions(http, endpoint->base_url, endpoint->api_key,
                                            endpoint->credentials, two_messages()));
    if (!reply) ADD_FAILURE() << reply.error().display();
    return authorization();
  }

  MemoryVault vault;
};

TEST_F(SelectedEndpointTest, OpenAiSendsBasicOnlyWithAStoredAccountAndNothingWithout) {
  ScopedEnv proxy("QUILLO_PROXY_URL", nullptr);
  server.reply(kPath, {200, reply_with(R"("ok")")});
  auto cfg = selection_config(Provider::OpenAi);
  cfg.openai.base_url = server.base_url() + "/";
  EXPECT_EQ(authorization_for(cfg), std::nullopt);
  ASSERT_TRUE(set_credentials(vault, {"acc-1", "pa ss:word"}));
  EXPECT_EQ(authorization_for(cfg), "Basic YWNjLTE6cGEgc3M6d29yZA==");
}

TEST_F(SelectedEndpointTest, OpenAiWithoutAccountGetsTheProxyRefusal) {
  ScopedEnv proxy("QUILLO_PROXY_URL", nullptr);
  server.reply(kPath, {401, "Unauthorized", "text/plain"});
  auto cfg = selection_config(Provider::OpenAi);
  cfg.openai.base_url = server.base_url();
  auto endpoint = select_chat_endpoint(cfg, vault);
  ASSERT_TRUE(endpoint);
  auto reply = sync_wait(chat_completions(http, endpoint->base_url, endpoint->api_key,
                                          endpoint->credentials, two_messages()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().display(), "http status 401: Unauthorized");
  EXPECT_EQ(authorization(), std::nullopt);
}

TEST_F(SelectedEndpointTest, QuilloProxyUrlRedirectsTheOpenAiCall) {
  server.reply(kPath, {200, reply_with(R"("via env")")});
  ScopedEnv proxy("QUILLO_PROXY_URL", (server.base_url() + "//").c_str());
  auto cfg = selection_config(Provider::OpenAi);
  cfg.openai.base_url = testing::unreachable_base_url();
  auto endpoint = select_chat_endpoint(cfg, vault);
  ASSERT_TRUE(endpoint);
  auto reply = sync_wait(chat_completions(http, endpoint->base_url, endpoint->api_key,
                                          endpoint->credentials, two_messages()));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(*reply, "via env");
}

TEST_F(SelectedEndpointTest, GrokBlankKeyUsesXaiApiKeyOrNoHeader) {
  server.reply(kPath, {200, reply_with(R"("ok")")});
  auto cfg = selection_config(Provider::Grok);
  cfg.grok.base_url = server.base_url();
  cfg.grok.api_key = "    ";
  {
    ScopedEnv env("XAI_API_KEY", nullptr);
    EXPECT_EQ(authorization_for(cfg), std::nullopt);
  }
  {
    ScopedEnv env("XAI_API_KEY", "xai-from-env");
    EXPECT_EQ(authorization_for(cfg), "Bearer xai-from-env");
  }
}

}  // namespace
}  // namespace pebblet
