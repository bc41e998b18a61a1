// Documents nested too deeply, arriving at each place where JSON enters the host: each is refused
// with a clear text and the process lives on; a deep document within the limit still works.

#include <gtest/gtest.h>

#include <string>

#include "account/proxy_auth.hpp"
#include "chat/openai_compat.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "fake_server.hpp"
#include "test_support.hpp"
#include "voice/voicevox.hpp"

namespace pebblet {
namespace {

using testing::FakeServer;

std::string arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

const std::string kTooDeep = "nesting deeper than 256 levels";
// Deep, yet inside the limit once the answer's own object is counted.
constexpr std::size_t kAllowed = kMaxJsonDepth - 2;

struct Depth {
  const char* name;
  std::size_t levels;
  bool refused;
};
constexpr Depth kDepths[] = {
    {"allowed", kAllowed, false},
    {"just too deep", kMaxJsonDepth + 1, true},
    {"sixty thousand", 60000, true},
    {"two hundred thousand", 200000, true},
};

TEST(Nesting, ConfigFile) {
  for (const auto& d : kDepths) {
    test::TempDir dir;
    const auto path = dir.path() / "config.json";
    const std::string text = R"({"a":)" + arrays(d.levels) + R"(,"b":1})";
    test::write_file(path, text);
    auto cfg = load_config(path);
    ASSERT_FALSE(cfg) << d.name;  // refused either way: the record lacks its required fields
    if (d.refused) {
      EXPECT_EQ(cfg.error().display(), "json error: " + kTooDeep) << d.name;
    } else {
      EXPECT_EQ(cfg.error().display().find("nesting"), std::string::npos) << d.name;
    }
    EXPECT_EQ(test::read_file(path), text) << d.name << ": the file is left for the user";
  }
}

TEST(Nesting, ChatAnswer) {
  FakeServer server;
  HttpClient http;
  for (const auto& d : kDepths) {
    server.reply("/v1/chat/completions",
                 {200, R"({"x":)" + arrays(d.levels) + R"(,"choices":[]})"});
    const auto reply = sync_wait(chat_completions(http, server.base_url(), "key", std::nullopt,
                                                  {"m", {{"user", "hi"}}, std::nullopt}));
    if (d.refused) {
      ASSERT_FALSE(reply) << d.name;
      EXPECT_EQ(reply.error().display(), "http error: error decoding response body: " + kTooDeep)
          << d.name;
    } else {
      ASSERT_TRUE(reply) << d.name << ": " << reply.error().display();
      EXPECT_EQ(*reply, "");
    }
  }
}

TEST(Nesting, AccountAnswer) {
  FakeServer server;
  HttpClient http;
  for (const auto& d : kDepths) {
    server.reply("/auth/validate",
                 {200, R"({"x":)" + arrays(d.levels) + R"(,"ok":true,"accountId":"acc"})"});
    const auto valid = sync_wait(validate_credentials(http, server.base_url(), {"acc", "pw"}));
    if (d.refused) {
      ASSERT_FALSE(valid) << d.name;
      EXPECT_EQ(valid.error().display(), "http error: error decoding response body: " + kTooDeep)
          << d.name;
    } else {
      EXPECT_TRUE(valid) << d.name << ": " << valid.error().display();
    }
  }
}

TEST(Nesting, VoicevoxQuery) {
  FakeServer engine;
  HttpClient http;
  engine.reply("/synthesis", {200, "RIFF", "audio/wav"});
  TtsConfig tts{"voicevox", engine.base_url(), "3", 180};
  for (const auto& d : kDepths) {
    // The engine's query is any JSON value; only its depth is held against it.
    engine.reply("/audio_query", {200, arrays(d.levels)});
    const auto wav = sync_wait(voicevox_wav(http, tts, "こんにちは", std::string("happy")));
    if (d.refused) {
      ASSERT_FALSE(wav) << d.name;
      EXPECT_EQ(wav.error().display(), "json error: " + kTooDeep) << d.name;
    } else {
      ASSERT_TRUE(wav) << d.name << ": " << wav.error().display();
      EXPECT_EQ(*wav, "RIFF");
    }
  }
}

}  // namespace
}  // namespace pebblet
