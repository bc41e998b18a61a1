// Settings from the file and the environment, and their checks.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "build_settings.hpp"
#include "proxy/settings.hpp"

namespace pebblet::proxy {
namespace {

using Values = std::map<std::string, std::string>;

Environment env_of(Values values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsFileTest, ReadsTheEnvironmentFileFormat) {
  const auto values = parse_settings_file(
      "# the proxy\n"
      "\n"
      "; also a comment\n"
      "PEBBLET_PROXY_PORT=8080\n"
      "  PEBBLET_UPSTREAM_BASE_URL = https://example.com/v1  \r\n"
      "PEBBLET_UPSTREAM_API_KEY=\"sk-\\\"quoted\\\" # not a comment\"\n"
      "PEBBLET_UPSTREAM_CHAT_MODEL='single quoted'\n"
      "PEBBLET_SMTP_PASSWORD=a=b=c\n"
      "PEBBLET_SMTP_USER=");
  ASSERT_TRUE(values) << values.error();
  const Values expected = {
      {"PEBBLET_PROXY_PORT", "8080"},
      {"PEBBLET_UPSTREAM_BASE_URL", "https://example.com/v1"},
      {"PEBBLET_UPSTREAM_API_KEY", "sk-\"quoted\" # not a comment"},
      {"PEBBLET_UPSTREAM_CHAT_MODEL", "single quoted"},
      {"PEBBLET_SMTP_PASSWORD", "a=b=c"},
      {"PEBBLET_SMTP_USER", ""},
  };
  EXPECT_EQ(*values, expected);
}

TEST(SettingsFileTest, RefusesLinesItCannotRead) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"PEBBLET_PROXY_PORT=1\njust words\n", "line 2: expected NAME=VALUE"},
      {"PEBBLET_PROXY_PROT=1\n", "line 1: unknown setting \"PEBBLET_PROXY_PROT\""},
      {"PEBBLET_PROXY_PORT=1\nPEBBLET_PROXY_PORT=2\n", "line 2: PEBBLET_PROXY_PORT is set twice"},
      {"PEBBLET_SMTP_PASSWORD=\"open\n", "line 1: an opening quote is never closed"},
  };
  for (const auto& c : cases) {
    const auto values = parse_settings_file(c.text);
    ASSERT_FALSE(values) << c.text;
    EXPECT_EQ(values.error(), c.error);
  }
}

TEST(ResolveSettingsTest, DefaultsWithNothingSet) {
  const auto s = resolve_settings({}, env_of({{"XDG_DATA_HOME", "/data"}}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->listen, "127.0.0.1");
  EXPECT_EQ(s->port, build::kProxyPort);
  EXPECT_EQ(s->database, "/data/pebblet-proxy/proxy.sqlite");
  EXPECT_EQ(s->daily_allowance, 100);
  EXPECT_EQ(s->mailer, "console");
  EXPECT_FALSE(s->upstream.configured());
  EXPECT_EQ(s->limits.max_connections, 512u);
  EXPECT_EQ(s->limits.max_header_bytes, 16u * 1024);
  EXPECT_EQ(s->limits.max_json_body, 1024u * 1024);
  EXPECT_EQ(s->limits.max_upload_body, 25u * 1024 * 1024);
  EXPECT_EQ(s->limits.io_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s->upstream.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s->upstream.idle_timeout, std::chrono::seconds(120));

  // Without XDG_DATA_HOME (or with a relative one) the database goes under HOME.
  const auto home = resolve_settings({}, env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}}));
  ASSERT_TRUE(home);
  EXPECT_EQ(home->database, "/home/u/.local/share/pebblet-proxy/proxy.sqlite");
}

TEST(ResolveSettingsTest, TheEnvironmentWinsOverTheFile) {
  const Values file = {{"PEBBLET_PROXY_PORT", "1111"},
                       {"PEBBLET_PROXY_DAILY_ALLOWANCE", "5"},
                       {"PEBBLET_UPSTREAM_BASE_URL", "http://file.example/v1/"},
                       {"PEBBLET_UPSTREAM_CHAT_MODEL", "file-model"},
                       {"PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL", "file-whisper"}};
  const auto s = resolve_settings(
      file, env_of({{"PEBBLET_PROXY_PORT", "2222"}, {"PEBBLET_UPSTREAM_CHAT_MODEL", "env-model"}}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->port, 2222);
  EXPECT_EQ(s->daily_allowance, 5);
  EXPECT_EQ(s->upstream.base_url, "http://file.example/v1");  // trailing "/" dropped
  EXPECT_EQ(s->upstream.chat_model, "env-model");
  EXPECT_EQ(s->upstream.transcription_model, "file-whisper");
}

TEST(ResolveSettingsTest, OpenAiKeyAloneMeansOpenAi) {
  const auto s = resolve_settings({}, env_of({{"OPENAI_API_KEY", "sk-test"}}));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->upstream.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(s->upstream.api_key, "sk-test");
  EXPECT_EQ(s->upstream.chat_model, "gpt-4.1-mini");
  EXPECT_EQ(s->upstream.transcription_model, "gpt-4o-mini-transcribe");

  // Named settings win over it.
  const auto local =
      resolve_settings({}, env_of({{"OPENAI_API_KEY", "sk-test"},
                                   {"PEBBLET_UPSTREAM_BASE_URL", "http://127.0.0.1:8000/v1"},
                                   {"PEBBLET_UPSTREAM_CHAT_MODEL", "llama"},
                                   {"PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL", "whisper"}}));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->upstream.base_url, "http://127.0.0.1:8000/v1");
  EXPECT_EQ(local->upstream.api_key, "");
  EXPECT_EQ(local->upstream.chat_model, "llama");
}

TEST(ResolveSettingsTest, BadValuesNameTheSetting) {
  struct Case {
    Values env;
    std::string names;
  };
  const Case cases[] = {
      {{{"PEBBLET_PROXY_PORT", "65536"}}, "PEBBLET_PROXY_PORT"},
      {{{"PEBBLET_PROXY_PORT", "80x"}}, "PEBBLET_PROXY_PORT"},
      {{{"PEBBLET_PROXY_DAILY_ALLOWANCE", "0"}}, "PEBBLET_PROXY_DAILY_ALLOWANCE"},
      {{{"PEBBLET_PROXY_MAX_CONNECTIONS", "-1"}}, "PEBBLET_PROXY_MAX_CONNECTIONS"},
      {{{"PEBBLET_PROXY_IO_TIMEOUT_S", ""}}, "PEBBLET_PROXY_IO_TIMEOUT_S"},
      {{{"PEBBLET_PROXY_MAILER", "pigeon"}}, "PEBBLET_PROXY_MAILER"},
      {{{"PEBBLET_PROXY_MAILER", "smtp"}}, "PEBBLET_SMTP_HOST"},
      {{{"PEBBLET_SMTP_SECURITY", "ssl"}}, "PEBBLET_SMTP_SECURITY"},
      {{{"PEBBLET_UPSTREAM_BASE_URL", "ftp://x"},
        {"PEBBLET_UPSTREAM_CHAT_MODEL", "m"},
        {"PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL", "t"}},
       "PEBBLET_UPSTREAM_BASE_URL"},
      {{{"PEBBLET_UPSTREAM_BASE_URL", "http://x/v1"}}, "PEBBLET_UPSTREAM_CHAT_MODEL"},
  };
  for (const auto& c : cases) {
    const auto s = resolve_settings({}, env_of(c.env));
    ASSERT_FALSE(s) << c.names;
    EXPECT_NE(s.error().find(c.names), std::string::npos) << s.error();
  }
}

TEST(ResolveSettingsTest, DescriptionsHideSecrets) {
  const auto s = resolve_settings({}, env_of({{"OPENAI_API_KEY", "sk-very-secret"},
                                              {"PEBBLET_PROXY_MAILER", "smtp"},
                                              {"PEBBLET_SMTP_HOST", "mail.example.com"},
                                              {"PEBBLET_SMTP_FROM", "no-reply@example.com"},
                                              {"PEBBLET_SMTP_PASSWORD", "smtp-secret"}}));
  ASSERT_TRUE(s) << s.error();
  const std::string text = describe_settings(*s);
  EXPECT_EQ(text.find("sk-very-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("smtp-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("mail.example.com"), std::string::npos) << text;
  EXPECT_NE(text.find("key (set)"), std::string::npos) << text;
}

TEST(ResolveSettingsTest, TheUpstreamUrlsPasswordIsMasked) {
  const struct {
    std::string url;
    std::string shown;
  } cases[] = {
      {"http://user:up-secret@upstream.example/v1", "http://user:***@upstream.example/v1"},
      {"https://user:up-secret@h:8443/v1?x=1", "https://user:***@h:8443/v1?x=1"},
      {"https://api.example/v1?password=up-secret", "https://api.example/v1?password=***"},
      {"https://api.example/v1", "https://api.example/v1"},
  };
  for (const auto& c : cases) {
    const auto s = resolve_settings({}, env_of({{"PEBBLET_UPSTREAM_BASE_URL", c.url},
                                                {"PEBBLET_UPSTREAM_CHAT_MODEL", "m"},
                                                {"PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL", "t"}}));
    ASSERT_TRUE(s) << s.error();
    const std::string text = describe_settings(*s);
    EXPECT_NE(text.find("upstream " + c.shown + " ("), std::string::npos) << text;
    EXPECT_EQ(text.find("up-secret"), std::string::npos) << text;
  }
  // Also when the address is refused.
  const auto bad =
      resolve_settings({}, env_of({{"PEBBLET_UPSTREAM_BASE_URL", "ftp://u:up-secret@h"},
                                   {"PEBBLET_UPSTREAM_CHAT_MODEL", "m"},
                                   {"PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL", "t"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find("up-secret"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace pebblet::proxy
