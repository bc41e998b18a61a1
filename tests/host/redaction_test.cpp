// A proxy that echoes each request in its error answer (headers and body, as some debugging
// proxies do) must never put the account's secrets into the text the page shows.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "account/credentials.hpp"
#include "app/account_commands.hpp"
#include "app/chat_commands.hpp"
#include "app/voice_commands.hpp"
#include "core/base64.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

using testing::FakeReply;
using testing::FakeServer;
using testing::RecordedRequest;

const ProxyCredentials kAccount{"account-42", "s3cret-\"pass\"-word"};

class Redaction : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy.on("/v1/chat/completions", echo);
    proxy.on("/v1/audio/transcriptions", echo);
    proxy.on("/auth/verify", echo);
    proxy.on("/auth/validate", echo);
    auto db = Db::open(dir.path());
    ASSERT_TRUE(db) << db.error().display();
    auto vault = std::make_unique<MemoryVault>();
    ASSERT_TRUE(set_credentials(*vault, kAccount));
    QuilloConfig cfg = default_config();
    cfg.openai.base_url = proxy.base_url();
    state = std::make_unique<AppState>(cfg, std::move(*db), std::move(vault));
  }

  static FakeReply echo(const RecordedRequest& r) {
    return {500, "you sent: " + r.header("authorization").value_or("") + " " + r.body,
            "text/plain"};
  }

  test::ScopedEnv no_proxy_override{"QUILLO_PROXY_URL", nullptr};
  test::TempDir dir;
  FakeServer proxy;
  std::unique_ptr<AppState> state;
};

TEST_F(Redaction, EchoedCredentialsNeverReachTheErrorText) {
  const std::string token = base64_encode(kAccount.account_id + ":" + kAccount.password);
  struct Case {
    const char* name;
    std::function<std::string()> error;
  };
  const Case cases[] = {
      {"chat",
       [&] { return sync_wait(send_text_message(*state, "こんにちは")).error().display(); }},
      {"transcription",
       [&] {
         return sync_wait(transcribe_audio(*state, {base64_encode("RIFF"), "audio/wav"}))
             .error()
             .display();
       }},
      {"login",
       [&] {
         return sync_wait(
                    proxy_login_with_validation(*state, kAccount.account_id, kAccount.password))
             .error()
             .display();
       }},
      {"registration",
       [&] {
         return sync_wait(proxy_auth_verify_and_store(*state, "a@example.com", "123456",
                                                      kAccount.password))
             .error()
             .display();
       }},
  };
  for (const auto& c : cases) {
    const std::string text = c.error();
    EXPECT_NE(text.find("http status 500: you sent: "), std::string::npos)
        << c.name << ": " << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find(token), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << c.name << ": " << text;
  }
  // The echo really carried the secrets: the redaction is what kept them out.
  ASSERT_EQ(proxy.request_count(), 4u);
  EXPECT_EQ(proxy.requests()[0].header("authorization"), "Basic " + token);
}

}  // namespace
}  // namespace pebblet
