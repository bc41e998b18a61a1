// A proxy that echoes each request in its error answer (headers and body, as some debugging
// proxies do) must never put the account's secrets into the text the page shows.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The account every Redaction test stores in the vault and passes straight to login and
// registration; its password contains double quotes.
const ProxyCredentials kAccount{"account-42", "s3cret-\"pass\"-word"};

class Redaction : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each of the four endpoints the calls below reach answers with echo, so every call ends in a
    // 500 whose body repeats the request.
    proxy.on("/v1/chat/completions", echo);
    proxy.on("/v1/audio/transcriptions", echo);
    proxy.on("/auth/verify", echo);
    proxy.on("/auth/validate", echo);
    // gtest does not run the test body after a fatal failure in SetUp, so a failed open never
    // reaches code that uses a null state.
    auto db = Db::open(dir.path());
    ASSERT_TRUE(db) << db.error().display();
    auto vault = std::make_unique<MemoryVault>();
    // The vault is where the credentials are put before any call; the first test's final check
    // shows them coming back as the chat request's Basic header.
    ASSERT_TRUE(set_credentials(*vault, kAccount));
    QuilloConfig cfg = default_config();
    cfg.openai.base_url = proxy.base_url();
    // The vault is moved into state here, so later changes go through state->vault, as
    // EscapedEchoes does.
    state = std::make_unique<AppState>(cfg, std::move(*db), std::move(vault));
  }

  // Static so SetUp can register it as a plain handler. A missing header becomes an empty string,
  // so the reply is then "you sent:  " followed by the body.
  static FakeReply echo(const RecordedRequest& r) {
    return {500, "you sent: " + r.header("authorization").value_or("") + " " + r.body,
            "text/plain"};
  }

  // Every failing call of the account that reaches the proxy, as its error text.
  std::vector<std::pair<const char*, std::string>> errors_of_every_call() {
    // Empty text stands for a call that succeeded; otherwise it is the error's display text.
    auto text = [](auto result) { return result ? std::string() : result.error().display(); };
    return {
        {"chat", text(sync_wait(send_text_message(*state, "こんにちは")))},
        {"transcription",
         text(sync_wait(transcribe_audio(*state, {base64_encode("RIFF"), "audio/wav"})))},
        {"login", text(sync_wait(proxy_login_with_validation(*state, kAccount.account_id,
                                                             kAccount.password)))},
        {"registration", text(sync_wait(proxy_auth_verify_and_store(*state, "a@example.com",
                                                                    "123456", kAccount.password)))},
    };
  }

  // Declared first, so it is constructed before every other member of the fixture and destroyed
  // after them.
  test::ScopedEnv no_proxy_override{"QUILLO_PROXY_URL", nullptr};
  test::TempDir dir;
  FakeServer proxy;
  // Declared last, so state is destroyed before proxy and dir.
  std::unique_ptr<AppState> state;
};

TEST_F(Redaction, EchoedCredentialsNeverReachTheErrorText) {
  // The Basic token for kAccount: base64 of the account id, a colon and the password.
  const std::string token = base64_encode(kAccount.account_id + ":" + kAccount.password);
  struct Case {
    const char* name;
    std::function<std::string()> error;
  };
  // Each lambda calls .error() without checking the result, so it relies on the echoing 500 making
  // every call fail.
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
    // The display keeps the status and reason but puts a fixed sentence in place of the echoed
    // body, so no form of the password or token can follow.
    EXPECT_TRUE(
        text.starts_with("http status 500: Internal Server Error (the answer repeated the "
                         "request's credentials and is not shown)"))
        << c.name << ": " << text;
  }
  // The echo really carried the secrets: the redaction is what kept them out.
  ASSERT_EQ(proxy.request_count(), 4u);
  // The first request is the chat call's. Its header holding the token shows that the 500 body
  // really repeated the secret.
  EXPECT_EQ(proxy.requests()[0].header("authorization"), "Basic " + token);
}

// The echo in the escaped spellings servers and frameworks write. A password with a non-ASCII
// letter, markup characters, a slash, a space and quotes has a different form in each.
std::string json_escaped(std::string_view text, bool ascii_only) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char hex[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '/') {
      out += "\\/";
    } else if (c == '<' || c == '>' || c == '&' || c == '=') {
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else if (c >= 0xC0 && c < 0xE0 && ascii_only && i + 1 < text.size()) {
      const unsigned scalar = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3Fu);
      std::snprintf(hex, sizeof hex, "\\u%04X", scalar);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Writes <, & and " as named entities and each two-byte UTF-8 sequence as a decimal reference; '>'
// and all other bytes pass unchanged.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '<') {
      out += "&lt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c >= 0xC0 && c < 0xE0 && i + 1 < text.size()) {
      // The same arithmetic as in json_escaped turns ä into "&#228;".
      const unsigned scalar = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3Fu);
      out += "&#" + std::to_string(scalar) + ";";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Form-style encoding: letters, digits, '-', '_' and '.' stay, a space becomes '+', and every
// other byte becomes %XX in upper-case hex.
std::string url_encoded(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // "%XX" and its NUL fill all 4 bytes.
    char hex[4];
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The two bytes of ä become "%C3%A4", and '/' becomes "%2F".
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class EscapedEchoes : public Redaction {
 protected:
  void SetUp() override {
    // The base SetUp runs first so that state and its vault exist before the credentials are
    // replaced.
    Redaction::SetUp();
    // Stores kEscapable in the vault in place of kAccount.
    ASSERT_TRUE(set_credentials(*state->vault, kEscapable));
    // The handler reads status, wrap and encode when each request arrives, so the test changes
    // them between rounds without registering handlers again.
    auto echo_as = [this](const RecordedRequest& r) {
      const std::string said =
          "Authorization: " + r.header("authorization").value_or("") + "\n\n" + r.body;
      // The whole echo, header included, goes through one spelling and one answer shape. The
      // content type stays JSON even when wrap leaves the text bare.
      return FakeReply{status, wrap(encode(said)), "application/json"};
    };
    for (const char* path :
         {"/v1/chat/completions", "/v1/audio/transcriptions", "/auth/verify", "/auth/validate"}) {
      proxy.on(path, echo_as);
    }
  }

  const ProxyCredentials kEscapable{"acc-42", "pä<ss/w&rd \"x\" ok"};
  int status = 500;
  // Both stay empty until the test sets them, and they must be set before any call reaches the
  // proxy.
  std::function<std::string(std::string_view)> encode;
  std::function<std::string(const std::string&)> wrap;
};

// Runs every call under each of the 3 answer shapes and 6 spellings: 18 rounds of 4 calls.
TEST_F(EscapedEchoes, NoSpellingOfAnEchoedSecretReachesAnErrorText) {
  const std::string token = base64_encode(kEscapable.account_id + ":" + kEscapable.password);
  const struct {
    const char* name;
    std::function<std::string(std::string_view)> encode;
  } spellings[] = {
      {"as sent", [](std::string_view t) { return std::string(t); }},
      {"JSON, non-ASCII as \\u00e4", [](std::string_view t) { return json_escaped(t, true); }},
      {"JSON, UTF-8 kept", [](std::string_view t) { return json_escaped(t, false); }},
      {"HTML entities", [](std::string_view t) { return html_escaped(t); }},
      {"URL encoded", [](std::string_view t) { return url_encoded(t); }},
      {"JSON twice", [](std::string_view t) { return json_escaped(json_escaped(t, true), true); }},
  };
  // The 200 case must still end in an error, because its JSON carries no decodable reply, and that
  // error's text must withhold the echo too.
  const struct {
    const char* name;
    int status;
    std::function<std::string(const std::string&)> wrap;
  } answers[] = {
      {"refusal", 500, [](const std::string& e) { return R"({"error":")" + e + R"("})"; }},
      {"success that does not decode", 200,
       [](const std::string& e) { return R"({"ok":")" + e + R"(","choices":")" + e + R"("})"; }},
      {"plain text refusal", 401, [](const std::string& e) { return e; }},
  };
  for (const auto& answer : answers) {
    for (const auto& spelling : spellings) {
      SCOPED_TRACE(std::string(answer.name) + ", " + spelling.name);
      // Set before the calls, since the handler reads them only when each request arrives.
      status = answer.status;
      wrap = answer.wrap;
      encode = spelling.encode;
      for (const auto& [call, text] : errors_of_every_call()) {
        // An empty text means the call succeeded, which would leave nothing to check.
        ASSERT_FALSE(text.empty()) << call;
        // Besides the whole password and token, the list holds fragments such as "ss/w", which
        // html_escaped leaves untouched, so a text that masks only part of the password still
        // fails.
        for (const std::string& secret :
             {kEscapable.password, token, std::string("ss/w"), std::string("w&rd"),
              std::string("p\\u00e4"), std::string("&#228;"), std::string("%C3%A4")}) {
          EXPECT_EQ(text.find(secret), std::string::npos) << call << ": " << text;
        }
        EXPECT_EQ(text.find("YWNj"), std::string::npos) << call << ": " << text;
      }
    }
  }
}

// Withholding applies to answers that repeat a secret; other refusals keep their words, which the
// page reads (a daily limit, an existing account).
TEST_F(EscapedEchoes, RefusalsWithoutASecretKeepTheirBody) {
  // This refusal's body names no secret, so its text is expected in the error unchanged.
  proxy.reply("/auth/validate", {429, R"({"error":"Daily limit exceeded"})"});
  auto login =
      sync_wait(proxy_login_with_validation(*state, kEscapable.account_id, kEscapable.password));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().display(), R"(http status 429: {"error":"Daily limit exceeded"})");
}

}  // namespace
}  // namespace pebblet
