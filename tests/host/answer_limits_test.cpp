// What every network call takes from a server that will not stop: an answer larger than the call
// can need fails it early (memory stays bounded), and a chat that trickles ends at its whole-call
// limit.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "account/proxy_auth.hpp"
#include "chat/openai_compat.hpp"
#include "core/task.hpp"
#include "net/http.hpp"
#include "stream_server.hpp"
#include "stuck_server.hpp"
#include "voice/voicevox.hpp"

namespace pebblet {
namespace {

using namespace std::chrono_literals;
using testing::StreamExchange;
using testing::StreamServer;
using testing::TricklingServer;

constexpr std::size_t kMiB = std::size_t{1} << 20;

ChatCompletionsRequest hello() {
  return ChatCompletionsRequest{"model-x", {ChatMessage{"user", "hello"}}, std::nullopt};
}

// Sends `piece` over and over as the answer's body, up to 1 GiB, until the client leaves; the
// bytes it got out. Nothing is held: the test's memory stays flat whatever the client does.
std::size_t flood(StreamExchange& exchange, int status, std::string_view type,
                  const std::string& piece) {
  std::size_t sent = 0;
  if (!exchange.start(status, type)) return sent;
  std::string chunk;
  while (chunk.size() < 256 * 1024) chunk += piece;
  while (sent < 1024 * kMiB && exchange.send(chunk)) sent += chunk.size();
  return sent;
}

// The error text of a call, or "" when it succeeded.
using Call = std::function<std::string(const HttpClient&, const std::string& base_url)>;

template <class T>
std::string error_of(const Expected<T, QuilloError>& result) {
  return result ? std::string() : result.error().display();
}

TEST(AnswerLimits, AnAnswerLargerThanTheCallCanNeedFailsItEarly) {
  const std::string sse_piece = R"(data: {"choices":[{"index":0,"delta":{"content":"あ"}}]})"
                                "\n\n";
  struct Case {
    const char* name;  // the command the call serves
    Call call;
    bool answer_query_first;  // the VOICEVOX audio query is answered, the synthesis floods
    int status;
    const char* type;
    std::string piece;
    const char* limit;
  };
  const Case cases[] = {
      {"send_text_message",
       [](const HttpClient& http, const std::string& base) {
         return error_of(sync_wait(chat_completions(http, base, "key", std::nullopt, hello())));
       },
       false, 200, "application/json", " ", "16 MiB"},
      {"send_text_message, refused",
       [](const HttpClient& http, const std::string& base) {
         return error_of(sync_wait(chat_completions(http, base, "key", std::nullopt, hello())));
       },
       false, 500, "text/plain", "x", "16 MiB"},
      {"stream_text_message",
       [](const HttpClient& http, const std::string& base) {
         return error_of(sync_wait(chat_completions_stream(http, base, "key", std::nullopt, hello(),
                                                           [](std::string) {})));
       },
       false, 200, "text/event-stream", sse_piece, "16 MiB"},
      {"generate_tts_audio, audio query",
       [](const HttpClient& http, const std::string& base) {
         return error_of(sync_wait(
             voicevox_wav(http, TtsConfig{"voicevox", base, "3", 180}, "こんにちは", {})));
       },
       false, 200, "application/json", " ", "1 MiB"},
      {"generate_tts_audio, synthesis",
       [](const HttpClient& http, const std::string& base) {
         return error_of(sync_wait(
             voicevox_wav(http, TtsConfig{"voicevox", base, "3", 180}, "こんにちは", {})));
       },
       true, 200, "audio/wav", "RIFF", "64 MiB"},
      {"proxy_auth_request",
       [](const HttpClient& http, const std::string& base) {
         return error_of(sync_wait(request_email_code(http, base, "a@example.com")));
       },
       false, 200, "application/json", " ", "1 MiB"},
  };
  for (const auto& c : cases) {
    StreamServer server;
    HttpClient http;
    auto call = std::async(std::launch::async, [&] { return c.call(http, server.base_url()); });
    auto exchange = server.next();
    ASSERT_TRUE(exchange) << c.name;
    if (c.answer_query_first) {
      ASSERT_TRUE(exchange->answer(200, "application/json", R"({"speedScale":1.0})")) << c.name;
      exchange = server.next();
      ASSERT_TRUE(exchange) << c.name;
    }
    const std::size_t sent = flood(*exchange, c.status, c.type, c.piece);
    const std::string error = call.get();
    // The speech and account calls wrap the client's error in their own; the words stay.
    EXPECT_NE(error.find(std::string("the answer is larger than ") + c.limit +
                         ", more than this call can need"),
              std::string::npos)
        << c.name << ": " << error;
    // The client left soon after its bound: what it did not take stayed in the kernel's buffers.
    EXPECT_LT(sent, 256 * kMiB) << c.name;
  }
}

// A chat whose server sends a byte now and then, never idle for long, is still ended at the
// whole-call limit, streamed or not.
TEST(AnswerLimits, ATricklingChatEndsAtItsWholeCallLimit) {
  // 20 bytes, one every 400 ms: 8 s in all, never idle for the 5 s idle limit.
  TricklingServer trickling(400ms);
  const HttpLimits limits{5s, 5s, 1500ms, kMaxChatAnswerBytes};
  HttpClient http;
  const auto base = trickling.base_url();
  const std::function<std::string()> calls[] = {
      [&] { return error_of(sync_wait(chat_completions(http, base, "", {}, hello(), limits))); },
      [&] {
        return error_of(sync_wait(chat_completions_stream(
            http, base, "", {}, hello(), [](std::string) {}, {}, limits)));
      },
  };
  for (const auto& call : calls) {
    const auto started = std::chrono::steady_clock::now();
    const std::string error = call();
    EXPECT_TRUE(error.starts_with("http error: Timeout was reached: Operation timed out after"))
        << error;
    // Generous: without the limit the call lasts the whole 8 s answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7s) << error;
  }
  // The limit the chat commands run with is a whole-call one too, and generous.
  EXPECT_GE(kChatLimits.total, std::chrono::minutes(2));
}

}  // namespace
}  // namespace pebblet
