/*
 * Tests the OpenAI-compatible chat client from several sides. They cover the one-shot
 * chat_completions call against a FakeServer that records each request, and the JSON that
 * chat_request_to_json writes. They cover select_chat_endpoint, which picks the base URL, model,
 * key and stored account from the config, the environment and a MemoryVault. They also cover the
 * incremental ChatStreamReader fed raw server-sent-event chunks, and chat_completions_stream
 * against a StreamServer that the test drives piece by piece. Each test sets the server's reply
 * before calling, then checks the returned Result, its display() text and the recorded requests.
 */
#include "chat/openai_compat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/credentials.hpp"
#include "core/utf8.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "stream_server.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

using testing::Arrivals;
using testing::FakeReply;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::StreamServer;

// Every chat call posts to this path. Tests register replies under it and compare each recorded
// request target with it.
constexpr const char* kPath = "/v1/chat/completions";

using test::ScopedEnv;

// Builds a whole chat-completion answer whose single choice has `content_json` as its content. The
// argument must already be JSON, so R"("ok")" gives the content ok. The extra id, index,
// finish_reason and usage keys show that unknown fields are tolerated.
std::string reply_with(const std::string& content_json) {
  return R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":)" +
         content_json + R"(},"finish_reason":"stop"}],"usage":{"total_tokens":3}})";
}

// The request sent by every call. The user text holds a quote, a newline and Japanese text, so the
// posted body shows which characters are escaped and that non-ASCII is written as it is.
ChatCompletionsRequest two_messages() {
  return {"grok-3-mini", {{"system", "Be calm."}, {"user", "こんにちは \"you\"\n"}}, 0.7f};
}

// Fixture that owns one FakeServer and one HttpClient. call() drives chat_completions to its end
// with sync_wait.
class ChatCompletionsTest : public ::testing::Test {
 protected:
  // With the defaults no key and no account are passed, so no authorization header is expected
  // unless a test supplies one.
  Result<std::string> call(const std::string& base_url, const std::string& api_key = "",
                           const std::optional<ProxyCredentials>& credentials = std::nullopt) {
    return sync_wait(chat_completions(http, base_url, api_key, credentials, two_messages()));
  }
  // Returns the authorization header of the single recorded request. Any other request count is a
  // test failure and yields nullopt, so a test checking several calls must clear_requests() before
  // each one.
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

// Only the first of two choices is returned. Its leading spaces and trailing newline survive the
// call.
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
  // The body must be compact, with its keys in the order model, messages, temperature.
  EXPECT_EQ(requests[0].body,
            R"({"model":"grok-3-mini","messages":[{"role":"system","content":"Be calm."},)"
            R"({"role":"user","content":"こんにちは \"you\"\n"}],"temperature":0.7})");
  // With neither key nor account, the header is absent rather than empty.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

// An absent temperature drops its key entirely. A set one is written as the shortest decimal that
// reads back as the same float. For example, 0.1f widened to double is 0.100000001490116…, yet the
// expected text is 0.1. Whole values keep ".0".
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

// Base URLs ending in zero, one or three slashes must all reach exactly kPath. This proves the
// call strips them before adding the path, instead of producing a target such as "//v1/…".
TEST_F(ChatCompletionsTest, TrailingSlashesAreRemovedBeforeThePath) {
  server.reply(kPath, {200, reply_with(R"("ok")")});
  // Each literal is copied into a std::string so that `server.base_url() + suffix` concatenates
  // strings.
  for (const std::string suffix : {"", "/", "///"}) {
    auto reply = call(server.base_url() + suffix);
    ASSERT_TRUE(reply) << suffix << ": " << reply.error().display();
    EXPECT_EQ(*reply, "ok");
  }
  for (const auto& request : server.requests()) EXPECT_EQ(request.target, kPath);
  // One request per suffix, three in all.
  EXPECT_EQ(server.request_count(), 3u);
}

// Precedence: stored credentials give the Basic header even when a key is also passed. Otherwise a
// key gives Bearer with the key sent byte for byte, leading tab included. A key made only of
// whitespace, including the ideographic space U+3000, counts as no key, and no header is sent.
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
    // Cleared so that authorization() sees exactly this case's request.
    server.clear_requests();
    auto reply = call(server.base_url(), c.api_key, c.credentials);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().display();
    EXPECT_EQ(authorization(), c.header) << c.name;
  }
}

// Any non-2xx answer becomes an HttpStatus error that keeps the status and the body text verbatim.
// An empty body leaves the display ending in "500: " with its trailing space.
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

// The body alternates a 3-byte and a 4-byte character. The first 1200 characters are 600 of each,
// 600×3 + 600×4 = 4200 bytes, whereas a cut at 1200 bytes would land inside a character.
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

// A failed connection is kind Http, not HttpStatus, because there is no status to report.
TEST_F(ChatCompletionsTest, UnreachableEndpointIsAnHttpError) {
  auto reply = call(testing::unreachable_base_url());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), QuilloError::Kind::Http);
  EXPECT_THAT(reply.error().display(), StartsWith("http error: "));
}

// A key holding CR LF cannot be a header value. The error comes back while the server's request
// count stays 0, so the refusal happens before anything is sent.
TEST_F(ChatCompletionsTest, KeyThatIsNotAHeaderValueIsRefusedBeforeSending) {
  server.reply(kPath, {200, reply_with(R"("ok")")});
  auto reply = call(server.base_url(), "sk-live\r\nX-Injected: 1");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), QuilloError::Kind::Http);
  EXPECT_EQ(server.request_count(), 0u);
}

// Each 200 answer that does not decode into the expected shape fails as an Http error prefixed
// "http error: ". The empty reason for the first two cases matches any text. A repeated key is
// refused, and one broken later choice fails the whole answer even though the first choice is
// fine.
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
  // Every case reuses the same path; each server.reply replaces the previous answer.
  for (const auto& c : cases) {
    server.reply(kPath, {200, c.body});
    auto reply = call(server.base_url());
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind(), QuilloError::Kind::Http) << c.name;
    EXPECT_THAT(reply.error().display(), StartsWith("http error: ")) << c.name;
    EXPECT_THAT(reply.error().display(), HasSubstr(c.reason)) << c.name;
  }
}

// An empty choices list is a success with the empty reply, not an error. The unknown "object" key
// and the null usage are ignored.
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
  // Both sections are filled so tests can see which one is read. The OpenAI key must never appear
  // in a result. Both base URLs end in slashes, and the grok tests below expect them back
  // unchanged, so selection leaves slash trimming to the call.
  QuilloConfig cfg;
  cfg.provider = provider;
  cfg.openai = {"sk-openai-unused", "proxy-model", "whisper-1", "https://proxy.example/"};
  cfg.grok = {"", "grok-model", "https://grok.example//"};
  return cfg;
}

// With QUILLO_PROXY_URL given as nullptr, the OpenAI endpoint takes its URL and model from
// cfg.openai but leaves api_key empty. Credentials are nullopt until set_credentials stores an
// account in the vault, after which that account is returned.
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

// Any value of QUILLO_PROXY_URL replaces the configured URL verbatim, even the empty string.
TEST(ChatEndpoint, ProxyUrlFromTheEnvironmentWinsEvenWhenEmpty) {
  MemoryVault vault;
  for (const char* value : {"http://127.0.0.1:9/", ""}) {
    ScopedEnv proxy("QUILLO_PROXY_URL", value);
    auto endpoint = select_chat_endpoint(selection_config(Provider::OpenAi), vault);
    ASSERT_TRUE(endpoint) << endpoint.error().display();
    EXPECT_EQ(endpoint->base_url, value);
  }
}

// Both selection failures come from the credential store. A stored value that is not JSON gives a
// json error. A vault that fails to read passes its own text through, displayed as
// QuilloError::message would display it.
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

// The vault fails every read, so each passing case proves grok selection never touches it. A
// non-blank configured key is kept untrimmed. A blank key falls back to XAI_API_KEY. With no
// variable, or one that is not valid UTF-8, the key is empty rather than an error.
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
  // Each iteration sets or clears XAI_API_KEY only for its own scope.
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
  // Selects an endpoint for `cfg` and makes the call the same way a turn would, then returns the
  // header that was sent. A failed selection yields nullopt. A failed call is a test failure, but
  // the recorded header is still returned.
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

  // A fresh, empty vault for every test, since the fixture is built once per test.
  MemoryVault vault;
};

// With no stored account, no header is sent; the unused OpenAI key never turns into a Bearer. Once
// an account is stored, the header equals the one the direct-call test expects for that same
// account.
TEST_F(SelectedEndpointTest, OpenAiSendsBasicOnlyWithAStoredAccountAndNothingWithout) {
  ScopedEnv proxy("QUILLO_PROXY_URL", nullptr);
  server.reply(kPath, {200, reply_with(R"("ok")")});
  auto cfg = selection_config(Provider::OpenAi);
  cfg.openai.base_url = server.base_url() + "/";
  EXPECT_EQ(authorization_for(cfg), std::nullopt);
  ASSERT_TRUE(set_credentials(vault, {"acc-1", "pa ss:word"}));
  EXPECT_EQ(authorization_for(cfg), "Basic YWNjLTE6cGEgc3M6d29yZA==");
}

// Without an account the proxy's 401 reaches the caller unchanged, and the request carried no
// header.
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

// The environment URL, with two trailing slashes, overrides a config URL that cannot be reached.
// The successful reply proves both the override and the slash trimming.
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

// A key of spaces counts as blank. Without XAI_API_KEY no header is sent; with it, that value
// becomes the Bearer.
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

// ---- streamed replies -----------------------------------------------------------------------

// One server-sent event carrying a chunk whose delta is `delta_json` (a JSON object).
std::string event_with_delta(const std::string& delta_json) {
  // `delta_json` is inserted verbatim, so tests can pass null or other non-object deltas as well.
  // The "\n\n" closes the event.
  return R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" +
         delta_json + R"(,"finish_reason":null}]})" + "\n\n";
}
// One server-sent event carrying the piece `content`.
std::string piece_event(const std::string& content) {
  // dump_compact escapes the text, so any content, including quotes or non-ASCII, becomes a
  // well-formed event.
  return event_with_delta(dump_compact(Json{{"content", content}}));
}

// Everything one read produced: the pieces in the order the sink received them, the reader's
// accumulated text, whether [DONE] was seen, and the first failure, if any.
struct ReadResult {
  std::vector<std::string> pieces;
  std::string text;
  bool done = false;
  std::optional<QuilloError> error;
};

// Feeds `chunks` to a reader, one after the other, then ends the body.
ReadResult read_stream(const std::vector<std::string>& chunks, HttpSecrets secrets = {}) {
  ReadResult out;
  ChatStreamReader reader(std::move(secrets));
  const ChatPieceSink sink = [&out](std::string piece) { out.pieces.push_back(std::move(piece)); };
  for (const auto& chunk : chunks) {
    // A failed feed returns at once without calling finish, so text stays empty and done stays
    // false in that case. Error tests therefore check only the pieces and the error.
    if (auto fed = reader.feed(chunk, sink); !fed) {
      out.error = fed.error();
      return out;
    }
  }
  // finish is what delivers a last event that arrived without its closing blank line.
  if (auto ended = reader.finish(sink); !ended) out.error = ended.error();
  out.text = reader.text();
  out.done = reader.done();
  return out;
}

// The output must not depend on where chunks are cut. Also tested: CRLF and bare-CR line ends,
// comments and non-data fields, data lines joined into one payload, "data:" without a space,
// chunks with no text, [DONE] and what follows it, a leading byte order mark, and an empty stream.
TEST(ChatStreamReader, ReadsEventsHoweverTheBytesAreSplit) {
  const std::string zunda = piece_event("ずんだもん");
  // find gives the first byte of ず; one byte on lands inside its UTF-8 encoding, so the reader
  // must hold the partial character back.
  const std::size_t inside_zu = zunda.find("ず") + 1;  // between the bytes of one character
  const std::string split_json = piece_event("hello");
  // The event is cut at "content", then 9 bytes later, giving three chunks that split the JSON
  // twice.
  const std::size_t mid_json = split_json.find("content");
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> pieces;
    bool done;
  } cases[] = {
      {"two events in one chunk",
       {piece_event("こん") + piece_event("にちは")},
       {"こん", "にちは"},
       false},
      {"an event split inside its JSON",
       {split_json.substr(0, mid_json), split_json.substr(mid_json, 9),
        split_json.substr(mid_json + 9)},
       {"hello"},
       false},
      {"a character split between chunks",
       {zunda.substr(0, inside_zu), zunda.substr(inside_zu)},
       {"ずんだもん"},
       false},
      {"CRLF line ends, chunks cut between CR and LF",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r",
        "\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\n\r", "\n"},
       {"a", "b"},
       false},
      {"CR line ends",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\rdata: "
        "{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\r"},
       {"a", "b"},
       false},
      {"comments and other fields are ignored",
       {": keep-alive\n\n", "event: message\nid: 7\nretry: 3000\n" + piece_event("x"), ":\n\n",
        "data:" + piece_event("y").substr(6)},
       {"x", "y"},
       false},
      {"data lines of one event are joined",
       {"data: {\"choices\":\ndata: [{\"delta\":{\"content\":\"multi\"}}]}\n\n"},
       {"multi"},
       false},
      {"escapes and surrogate pairs decode to whole characters",
       {R"(data: {"choices":[{"delta":{"content":"\u3053\ud83d\ude00\n"}}]})"
        "\n\n"},
       {"こ😀\n"},
       false},
      {"[DONE] ends the reply",
       {piece_event("a"), "data: [DONE]\n\n", piece_event("after the end")},
       {"a"},
       true},
      {"chunks without a piece",
       {event_with_delta(R"({"role":"assistant"})"), event_with_delta(R"({"content":""})"),
        event_with_delta(R"({"content":null})"), event_with_delta("{}"), event_with_delta("null"),
        "data: {\"choices\":[],\"usage\":{\"total_tokens\":3}}\n\n", "data: {\"id\":\"c1\"}\n\n",
        "data: {\"choices\":null}\n\n", piece_event("z")},
       {"z"},
       false},
      {"a last event without its blank line",
       {piece_event("a"), "data: {\"choices\":[{\"delta\":{\"content\":\"end\"}}]}"},
       {"a", "end"},
       false},
      {"a last [DONE] without its line end", {piece_event("a"), "data: [DONE]"}, {"a"}, true},
      {"a byte order mark opens the stream", {"\xEF\xBB\xBF" + piece_event("bom")}, {"bom"}, false},
      {"nothing at all", {}, {}, false},
  };
  // For every case the reader's text must equal the expected pieces joined in order.
  for (const auto& c : cases) {
    const auto read = read_stream(c.chunks);
    ASSERT_FALSE(read.error) << c.name << ": " << read.error->display();
    EXPECT_EQ(read.pieces, c.pieces) << c.name;
    std::string joined;
    for (const auto& piece : c.pieces) joined += piece;
    EXPECT_EQ(read.text, joined) << c.name;
    EXPECT_EQ(read.done, c.done) << c.name;
  }
}

// Feeds the stream cut at every position from 0 to its full length, so one side may be empty, and
// then byte by byte. Every run must give the same text and done flag, and never an empty piece or
// one that is not valid UTF-8. The stream mixes a CRLF comment, a role-only delta and a 4-byte
// emoji.
TEST(ChatStreamReader, EverySplitOfAStreamGivesWholeCharactersAndTheSameText) {
  const std::string stream = ": hello\r\n\r\n" + piece_event("ずんだ") + piece_event("もん😀") +
                             event_with_delta(R"({"role":"assistant"})") + piece_event("なのだ。") +
                             "data: [DONE]\r\n\r\n";
  const std::string expected = "ずんだもん😀なのだ。";
  auto check = [&](const std::vector<std::string>& chunks, const std::string& how) {
    const auto read = read_stream(chunks);
    ASSERT_FALSE(read.error) << how << ": " << read.error->display();
    EXPECT_EQ(read.text, expected) << how;
    EXPECT_TRUE(read.done) << how;
    std::string joined;
    for (const auto& piece : read.pieces) {
      EXPECT_FALSE(piece.empty()) << how;
      EXPECT_TRUE(is_valid_utf8(piece)) << how;
      joined += piece;
    }
    EXPECT_EQ(joined, expected) << how;
  };
  for (std::size_t at = 0; at <= stream.size(); ++at) {
    check({stream.substr(0, at), stream.substr(at)}, "split at " + std::to_string(at));
  }
  std::vector<std::string> bytes;
  for (const char byte : stream) bytes.emplace_back(1, byte);
  check(bytes, "byte by byte");
}

// An event carrying "error" fails with "upstream error: " followed by the message, the error
// string itself, or the compact error object when it has no message. Data that is not a JSON
// object, or has the wrong types, is a decoding error. Either way, the piece before the failure
// has already been handed on.
TEST(ChatStreamReader, ErrorEventsAndUnreadableDataFail) {
  const struct {
    const char* name;
    std::string data;
    std::string display;  // the whole text, or its start when `prefix_only`
    bool prefix_only;
  } cases[] = {
      {"error with a message",
       R"({"error":{"message":"Rate limit reached for requests","type":"requests",)"
       R"("code":"rate_limit_exceeded"}})",
       "http error: upstream error: Rate limit reached for requests", false},
      {"error as text", R"({"error":"Daily limit exceeded"})",
       "http error: upstream error: Daily limit exceeded", false},
      {"error without a message", R"({"error":{"code":500}})",
       R"(http error: upstream error: {"code":500})", false},
      {"not JSON", "oops", "http error: error decoding response body: ", true},
      {"not an object", "[1,2]", "http error: error decoding response body: ", true},
      {"choices an object", R"({"choices":{"delta":{"content":"x"}}})",
       "http error: error decoding response body: invalid type: map, expected a sequence", false},
      {"content a number", R"({"choices":[{"delta":{"content":5}}]})",
       "http error: error decoding response body: invalid type: integer, expected a string", false},
  };
  for (const auto& c : cases) {
    const auto read = read_stream({piece_event("before"), "data: " + c.data + "\n\n"});
    ASSERT_TRUE(read.error) << c.name;
    EXPECT_EQ(read.error->kind(), QuilloError::Kind::Http) << c.name;
    if (c.prefix_only) {
      EXPECT_THAT(read.error->display(), StartsWith(c.display)) << c.name;
    } else {
      EXPECT_EQ(read.error->display(), c.display) << c.name;
    }
    // What came before the failure was handed on.
    EXPECT_EQ(read.pieces, std::vector<std::string>{"before"}) << c.name;
  }

  // The upstream's words are cut at 1200 characters and show none of the request's secrets.
  std::string long_message;
  // 1500 copies of a 3-byte character. Cutting at 1200 characters keeps 1200×3 = 3600 bytes, hence
  // substr(0, 1200 * 3).
  for (int i = 0; i < 1500; ++i) long_message += "語";
  const auto cut =
      read_stream({"data: " + dump_compact(Json{{"error", {{"message", long_message}}}}) + "\n\n"});
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->display(),
            "http error: upstream error: " + long_message.substr(0, 1200 * 3));
  // When the upstream message repeats the request's key, the whole message is replaced by a fixed
  // text rather than only the key being masked.
  const auto redacted = read_stream({R"(data: {"error":{"message":"invalid key sk-live-123"}})"
                                     "\n\n"},
                                    HttpSecrets(BearerAuth{"sk-live-123"}, {}));
  ASSERT_TRUE(redacted.error);
  EXPECT_EQ(redacted.error->display(),
            "http error: upstream error: the answer repeated the request's credentials and is not "
            "shown");
}

// Fixture around a StreamServer, which lets the test answer a streamed call one send at a time,
// drop it, or watch it close.
class ChatStreamTest : public ::testing::Test {
 protected:
  // Pieces and the final result are queued in Arrivals, and the test takes from them as they come.
  struct Run {
    Arrivals<std::string> pieces;
    Arrivals<Result<std::string>> result;
  };

  // Starts a streamed call of two_messages() to the stream server.
  std::shared_ptr<Run> start_call(const std::string& api_key = "",
                                  std::shared_ptr<HttpCancel> cancel = {}) {
    // The shared Run is captured by both callbacks, so it outlives the test's own handle if the
    // call finishes later.
    auto run = std::make_shared<Run>();
    // The base URL ends in a slash and no account is passed. `cancel`, empty by default, goes to
    // the call, and start hands the final Result to the second callback.
    start(chat_completions_stream(
              http, server.base_url() + "/", api_key, std::nullopt, two_messages(),
              [run](std::string piece) { run->pieces.push(std::move(piece)); }, std::move(cancel)),
          [run](Result<std::string> reply) { run->result.push(std::move(reply)); });
    return run;
  }

  StreamServer server;
  HttpClient http;
};

// The streamed request is the classic body with "stream":true last. The role-only first event
// yields no piece. Pieces and the final reply keep their surrounding whitespace, and the reply is
// the pieces joined.
TEST_F(ChatStreamTest, AsksForAStreamAndHandsOnPiecesBeforeTheReplyEnds) {
  auto run = start_call("sk-live");
  auto exchange = server.next();
  ASSERT_TRUE(exchange);
  const auto& request = exchange->request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kPath);
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-live");
  // The classic request with "stream": true added at the end.
  EXPECT_EQ(
      request.body,
      R"({"model":"grok-3-mini","messages":[{"role":"system","content":"Be calm."},)"
      R"({"role":"user","content":"こんにちは \"you\"\n"}],"temperature":0.7,"stream":true})");

  // Opens a 200 event-stream response without ending it, so later sends arrive as separate events.
  ASSERT_TRUE(exchange->start(200, "text/event-stream; charset=utf-8"));
  ASSERT_TRUE(exchange->send(event_with_delta(R"({"role":"assistant","content":""})")));
  ASSERT_TRUE(exchange->send(piece_event("\n こんにちは")));
  // The server holds the rest back until the first piece is in the caller's hands.
  EXPECT_EQ(run->pieces.take(), "\n こんにちは");
  ASSERT_TRUE(exchange->send(piece_event("、なのだ。") + piece_event(" \n")));
  ASSERT_TRUE(exchange->send("data: [DONE]\n\n"));
  ASSERT_TRUE(exchange->end());

  // The result is checked for arrival first, then the Result inside it.
  auto reply = run->result.take();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error().display();
  EXPECT_EQ(**reply, "\n こんにちは、なのだ。 \n");  // untrimmed, as the classic call returns it
  EXPECT_EQ(run->pieces.all(), (std::vector<std::string>{"\n こんにちは", "、なのだ。", " \n"}));
}

// When the answer is not an event stream, the body is read as a classic answer and its content is
// handed on as one piece. Empty content, or no choices at all, hands on nothing and replies "".
TEST_F(ChatStreamTest, AWholeAnswerIsHandedOnAsOnePiece) {
  const struct {
    const char* name;
    std::string content_type;
    std::string body;
    std::vector<std::string> pieces;
    std::string reply;
  } cases[] = {
      {"a chat completion",
       "application/json",
       reply_with(R"("  whole reply\n")"),
       {"  whole reply\n"},
       "  whole reply\n"},
      {"without a type", "application/octet-stream", reply_with(R"("ok")"), {"ok"}, "ok"},
      {"an empty reply", "application/json", reply_with(R"("")"), {}, ""},
      {"no choices", "application/json", R"({"choices":[]})", {}, ""},
  };
  for (const auto& c : cases) {
    auto run = start_call();
    auto exchange = server.next();
    ASSERT_TRUE(exchange) << c.name;
    ASSERT_TRUE(exchange->answer(200, c.content_type, c.body));
    auto reply = run->result.take();
    ASSERT_TRUE(reply) << c.name;
    ASSERT_TRUE(*reply) << c.name << ": " << reply->error().display();
    EXPECT_EQ(**reply, c.reply) << c.name;
    EXPECT_EQ(run->pieces.all(), c.pieces) << c.name;
  }
}

// Non-2xx statuses give the classic HttpStatus text with the raw body, even when that body looks
// like events. An unreadable 200 body gives a decoding error. In no case is a piece handed on.
TEST_F(ChatStreamTest, FailuresGiveTheClassicTextsAndHandOnNothing) {
  const struct {
    const char* name;
    int status;
    std::string content_type;
    std::string body;
    std::string display;  // the whole text, or its start when `prefix_only`
    bool prefix_only;
  } cases[] = {
      {"refused", 401, "application/json", R"({"error":"Unauthorized"})",
       R"(http status 401: {"error":"Unauthorized"})", false},
      {"refused as a stream", 429, "text/event-stream",
       "data: {\"error\":\"Daily limit exceeded\"}\n\n",
       "http status 429: data: {\"error\":\"Daily limit exceeded\"}\n\n", false},
      {"unreadable whole answer", 200, "text/html", "<html>gateway</html>",
       "http error: error decoding response body: ", true},
  };
  for (const auto& c : cases) {
    auto run = start_call();
    auto exchange = server.next();
    ASSERT_TRUE(exchange) << c.name;
    ASSERT_TRUE(exchange->answer(c.status, c.content_type, c.body));
    auto reply = run->result.take();
    ASSERT_TRUE(reply) << c.name;
    ASSERT_FALSE(*reply) << c.name;
    if (c.prefix_only) {
      EXPECT_THAT(reply->error().display(), StartsWith(c.display)) << c.name;
    } else {
      EXPECT_EQ(reply->error().display(), c.display) << c.name;
    }
    EXPECT_THAT(run->pieces.all(), IsEmpty()) << c.name;
  }
}

// Two ways a stream can break off after one piece. In the first, an error event arrives and the
// client closes the connection, which wait_for_close confirms. In the second, the server drops the
// connection. Both end as Http errors, with the earlier piece kept.
TEST_F(ChatStreamTest, AStreamThatBreaksOffFailsAfterItsPieces) {
  // An error event (the client then leaves), and a connection dropped by the server.
  for (const bool error_event : {true, false}) {
    auto run = start_call();
    auto exchange = server.next();
    ASSERT_TRUE(exchange);
    ASSERT_TRUE(exchange->start(200, "text/event-stream"));
    ASSERT_TRUE(exchange->send(piece_event("途中")));
    EXPECT_EQ(run->pieces.take(), "途中");
    if (error_event) {
      ASSERT_TRUE(exchange->send(R"(data: {"error":{"message":"The server had an error"}})"
                                 "\n\n"));
      EXPECT_TRUE(exchange->wait_for_close());
    } else {
      exchange->drop();
    }
    auto reply = run->result.take();
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error().kind(), QuilloError::Kind::Http);
    if (error_event) {
      EXPECT_EQ(reply->error().display(), "http error: upstream error: The server had an error");
    } else {
      // libcurl's words for an answer cut short.
      EXPECT_THAT(reply->error().display(), StartsWith("http error: "));
      EXPECT_THAT(reply->error().display(), HasSubstr("partial"));
    }
    EXPECT_EQ(run->pieces.all(), std::vector<std::string>{"途中"});
  }
}

// Cancelling after the first piece makes the client close the connection, and the call ends with
// the "cancelled" error.
TEST_F(ChatStreamTest, CancellingEndsTheCallAndItsConnection) {
  auto cancel = std::make_shared<HttpCancel>();
  auto run = start_call("", cancel);
  auto exchange = server.next();
  ASSERT_TRUE(exchange);
  ASSERT_TRUE(exchange->start(200, "text/event-stream"));
  ASSERT_TRUE(exchange->send(piece_event("a")));
  EXPECT_EQ(run->pieces.take(), "a");
  cancel->cancel();
  EXPECT_TRUE(exchange->wait_for_close());
  auto reply = run->result.take();
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().display(), "http error: cancelled");
}

}  // namespace
}  // namespace pebblet
