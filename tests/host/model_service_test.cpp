// The model service behind the local proxy: where it comes from (the environment wins over the
// settings), its key in the vault, the connection check against a stand-in service, the local
// account the desktop makes for itself, and what is handed to the proxy it starts.

#include "chat/model_service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "account/local_account.hpp"
#include "app/account_commands.hpp"
#include "app/chat_commands.hpp"
#include "app/config_commands.hpp"
#include "app/local_services.hpp"
#include "app/model_service_commands.hpp"
#include "build_settings.hpp"
#include "core/json.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "test_support.hpp"

namespace pebblet {
namespace {

using testing::FakeReply;
using testing::FakeServer;

// Builds an environment lookup from a map. A missing name gives nullopt, while a name set to an
// empty string gives that empty string.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The transcription model defaults to "whisper-1" unless a case passes one.
ModelServiceConfig service(std::string preset, std::string url, std::string chat,
                           std::string whisper = "whisper-1") {
  return ModelServiceConfig{std::move(preset), std::move(url), std::move(chat), std::move(whisper)};
}

TEST(ModelServiceTest, TheEnvironmentNamesTheServiceAsTheProxyReadsIt) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<ModelUpstream> expected;
  };
  // The cases are: nothing set; an empty key; a key alone, which gets the OpenAI address and
  // default models; and a full set of PEBBLET_UPSTREAM_* variables. In the last case
  // OPENAI_API_KEY is not used as the key, and the trailing slash is dropped.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"OPENAI_API_KEY", ""}}, std::nullopt},
      {{{"OPENAI_API_KEY", "sk-env"}},
       ModelUpstream{"https://api.openai.com/v1", "sk-env", "gpt-4.1-mini",
                     "gpt-4o-mini-transcribe"}},
      {{{"PEBBLET_UPSTREAM_BASE_URL", "http://127.0.0.1:11434/v1/"},
        {"PEBBLET_UPSTREAM_CHAT_MODEL", "qwen2.5:7b"},
        {"PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL", "whisper"},
        {"OPENAI_API_KEY", "sk-ignored-as-key-since-upstream-given"}},
       ModelUpstream{"http://127.0.0.1:11434/v1", "", "qwen2.5:7b", "whisper"}},
  };
  for (const auto& c : cases) {
    const auto env = env_of(c.env);
    EXPECT_EQ(environment_upstream(env), c.expected) << c.env.size();
    // In these cases, the environment names a service exactly when environment_upstream returns
    // one.
    EXPECT_EQ(upstream_in_environment(env), c.expected.has_value());
  }
  // A model variable alone is the environment speaking too: the settings are not used then.
  EXPECT_TRUE(upstream_in_environment(env_of({{"PEBBLET_UPSTREAM_CHAT_MODEL", "m"}})));
}

TEST(ModelServiceTest, TheSettingsNameAServiceOnlyWhenItCanAnswer) {
  struct Case {
    ModelServiceConfig settings;
    std::optional<std::string> key;
    std::optional<ModelUpstream> expected;
  };
  // Covers the default preset with and without a key, a local preset with a messy address, and
  // settings that must be rejected.
  const Case cases[] = {
      // The default (OpenAI) needs a key.
      {default_config().model_service, std::nullopt, std::nullopt},
      {default_config().model_service, "sk-user",
       ModelUpstream{"https://api.openai.com/v1", "sk-user", "gpt-4.1-mini",
                     "gpt-4o-mini-transcribe"}},
      // A local server needs none; a missing transcription model takes the chat's.
      {service("ollama", " http://127.0.0.1:11434/v1// ", "qwen2.5:7b", ""), std::nullopt,
       ModelUpstream{"http://127.0.0.1:11434/v1", "", "qwen2.5:7b", "qwen2.5:7b"}},
      {service("custom", "", "m"), "k", std::nullopt},
      {service("custom", "http://x/v1", "  "), "k", std::nullopt},
      {service("custom", "file:///etc/passwd", "m"), "k", std::nullopt},
      {service("custom", "javascript:alert(1)", "m"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_upstream(c.settings, c.key), c.expected) << c.settings.base_url;
  }
}

TEST(ModelServiceTest, TheKeyLivesInTheVaultAndBlankRemovesIt) {
  MemoryVault vault;
  ASSERT_TRUE(write_model_service_key(vault, "sk-abc"));
  auto key = read_model_service_key(vault);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "sk-abc");
  // A key of only spaces deletes the stored one. The read then succeeds with no key inside.
  ASSERT_TRUE(write_model_service_key(vault, "  "));
  key = read_model_service_key(vault);
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  // A key that could never be sent in a header is refused, and the stored one stays.
  ASSERT_TRUE(write_model_service_key(vault, "sk-kept"));
  // A key containing CR LF is refused, and the error text does not repeat any of it.
  auto refused = write_model_service_key(vault, "sk-a\r\nX-Injected: 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display().find("sk-a"), std::string::npos);
  EXPECT_EQ(**read_model_service_key(vault), "sk-kept");
  // With the vault failing, the read itself fails rather than reporting that no key is stored.
  vault.fail_with("no Secret Service is running");
  EXPECT_FALSE(read_model_service_key(vault));
}

TEST(ModelServiceTest, RefusalsAreToldApartByStatusAndWording) {
  struct Case {
    long status;
    std::string body;
    UpstreamCheck expected;
  };
  const Case cases[] = {
      {401, R"({"error":{"message":"Incorrect API key provided"}})", UpstreamCheck::KeyRefused},
      {403, "forbidden", UpstreamCheck::KeyRefused},
      {404, R"({"error":{"code":"model_not_found"}})", UpstreamCheck::ModelUnknown},
      {404, R"({"error":"model \"x\" not found, try pulling it first"})",
       UpstreamCheck::ModelUnknown},
      {400, R"({"error":{"message":"The model `x` does not exist"}})", UpstreamCheck::ModelUnknown},
      {400,
       R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model."}})",
       UpstreamCheck::Ok},
      {400, R"({"error":"bad request"})", UpstreamCheck::Failed},
      {429, R"({"error":"rate limited"})", UpstreamCheck::Failed},
      {500, "", UpstreamCheck::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_refusal(c.status, c.body), c.expected) << c.status << " " << c.body;
  }
}

TEST(ModelServiceTest, TheCheckMakesOneSmallRequestAndSaysWhatWentWrong) {
  FakeServer service;
  HttpClient http;
  // Every upstream points at the fake's /v1, differing only in key and chat model.
  const auto upstream = [&service](std::string key, std::string model) {
    return ModelUpstream{service.base_url() + "/v1", std::move(key), std::move(model), "w"};
  };
  // The key is checked before the model, so a bad key with a known model always gets 401.
  service.on("/v1/chat/completions", [](const testing::RecordedRequest& r) {
    const Json body = Json::parse(r.body);
    if (r.header("authorization") != std::optional<std::string>("Bearer sk-good")) {
      return FakeReply{401, R"({"error":{"message":"Incorrect API key"}})"};
    }
    if (body["model"] != "known-model") {
      return FakeReply{404, R"({"error":{"code":"model_not_found"}})"};
    }
    return FakeReply{200, R"({"choices":[{"message":{"role":"assistant","content":"は"}}]})"};
  });
  struct Case {
    ModelUpstream up;
    UpstreamCheck expected;
    std::optional<long> status;
  };
  const Case cases[] = {
      {upstream("sk-good", "known-model"), UpstreamCheck::Ok, 200},
      {upstream("sk-bad", "known-model"), UpstreamCheck::KeyRefused, 401},
      {upstream("sk-good", "no-such-model"), UpstreamCheck::ModelUnknown, 404},
      {ModelUpstream{testing::unreachable_base_url() + "/v1", "sk-good", "m", "w"},
       UpstreamCheck::Unreachable, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto outcome = sync_wait(check_upstream(http, c.up));
    EXPECT_EQ(outcome.kind, c.expected) << c.up.base_url << " " << c.up.chat_model;
    EXPECT_EQ(outcome.status, c.status);
  }
  // One request per check, the smallest there is.
  ASSERT_EQ(service.request_count(), 3u);
  const Json first = Json::parse(service.requests()[0].body);
  // The request asks for a single token and carries one message.
  EXPECT_EQ(first["max_tokens"], 1);
  EXPECT_EQ(first["messages"].size(), 1u);
}

TEST(LocalAccountTest, IsMadeOnceKeptInTheVaultAndUsedOnlyForTheLocalProxy) {
  MemoryVault vault;
  auto first = local_proxy_account(vault);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->account_id.size(), 36u);
  EXPECT_EQ(first->password.size(), 64u);
  auto again = local_proxy_account(vault);
  ASSERT_TRUE(again);
  // A second call returns the stored account rather than making a new one.
  EXPECT_EQ(*again, *first);

  ASSERT_TRUE(set_credentials(vault, ProxyCredentials{"remote-id", "remote-password"}));
  // The local proxy address, even with a trailing slash, gets the local account instead of the
  // stored credentials.
  auto local = credentials_for_proxy(std::string(build::kLocalProxyUrl) + "/", vault);
  ASSERT_TRUE(local && *local);
  EXPECT_EQ(**local, *first);
  auto remote = credentials_for_proxy("https://proxy.example.com", vault);
  ASSERT_TRUE(remote && *remote);
  EXPECT_EQ((*remote)->account_id, "remote-id");

  // A damaged item is replaced by a new account rather than failing every turn.
  ASSERT_TRUE(vault.write(kLocalProxyAccountKey, "not json"));
  auto remade = local_proxy_account(vault);
  ASSERT_TRUE(remade);
  EXPECT_NE(remade->account_id, first->account_id);
  // A vault that cannot be reached is an error, never an account made up for the moment.
  vault.fail_with("no Secret Service is running");
  EXPECT_FALSE(local_proxy_account(vault));
}

// ASSERT inside a constructor would only return from it and let the test run on; throwing instead
// makes gtest fail the test.
class LocalProxySettingsTest : public ::testing::Test {
 protected:
  LocalProxySettingsTest() {
    auto db = Db::open(home_.path() / "data");
    if (!db) throw std::runtime_error(db.error().display());
    auto secrets = std::make_unique<MemoryVault>();
    // The raw pointer is taken before ownership moves into AppState, and it stays valid as long as
    // state_ does.
    vault_ = secrets.get();
    state_ = std::make_unique<AppState>(default_config(), std::move(*db), std::move(secrets));
    dirs_ = AppDirs{home_.path() / "config", home_.path() / "data", home_.path() / "cache",
                    home_.path() / "runtime"};
  }

  // The handshake is one JSON line ending in a newline; on failure an empty Json is returned after
  // the failed expectation.
  Json handed_over(const EnvLookup& env) {
    auto line = local_proxy_handshake(*state_, env);
    EXPECT_TRUE(line) << line.error().display();
    if (!line) return Json();
    EXPECT_TRUE(line->ends_with("\n"));
    return Json::parse(*line);
  }

  test::TempDir home_;
  AppDirs dirs_;
  MemoryVault* vault_ = nullptr;
  std::unique_ptr<AppState> state_;
};

TEST_F(LocalProxySettingsTest, TheProxyIsHandedTheServiceInForceAndTheLocalAccount) {
  // Nothing set yet: only the account, and a turn says that no model service is set.
  Json line = handed_over(env_of({}));
  EXPECT_FALSE(line.contains("upstream"));
  auto account = local_proxy_account(*vault_);
  ASSERT_TRUE(account);
  EXPECT_EQ(line["owner"]["account_id"], account->account_id);
  EXPECT_EQ(line["owner"]["password"], account->password);
  // Without settings, a key or the environment, both the requirement check and a real turn fail
  // with no_model_service.
  auto missing = require_model_service(*state_, *state_->config_snapshot(), env_of({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "no_model_service");
  auto turn = sync_wait(send_text_message(*state_, "こんにちは"));
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().code(), "no_model_service");

  // The settings and the stored key.
  QuilloConfig cfg = default_config();
  cfg.model_service = service("ollama", "http://127.0.0.1:11434/v1", "qwen2.5:7b", "whisper");
  // Saving the settings makes the next handshake carry them as the upstream, together with the
  // vault key.
  ASSERT_TRUE(save_config(dirs_, *state_, cfg));
  ASSERT_TRUE(sync_wait(set_model_service_key(*state_, "sk-local")));
  line = handed_over(env_of({}));
  EXPECT_EQ(line["upstream"], (Json{{"base_url", "http://127.0.0.1:11434/v1"},
                                    {"api_key", "sk-local"},
                                    {"chat_model", "qwen2.5:7b"},
                                    {"transcription_model", "whisper"}}));
  EXPECT_TRUE(require_model_service(*state_, cfg, env_of({})));
  // The key is in the vault and nowhere in the configuration file.
  EXPECT_EQ(test::read_file(config_file_in(dirs_.config)).find("sk-local"), std::string::npos);

  // The environment wins: the proxy reads it from its own environment, nothing is handed over.
  line = handed_over(env_of({{"OPENAI_API_KEY", "sk-env"}}));
  EXPECT_FALSE(line.contains("upstream"));
  EXPECT_TRUE(line.contains("owner"));
}

TEST_F(LocalProxySettingsTest, StatusCommandsTellTheKeyTheEnvironmentAndWhetherTheSettingsApply) {
  // The variables the environment lookup reads are cleared for the test, so env_override starts
  // false.
  test::ScopedEnv no_openai{"OPENAI_API_KEY", nullptr};
  test::ScopedEnv no_url{"PEBBLET_UPSTREAM_BASE_URL", nullptr};
  test::ScopedEnv no_key{"PEBBLET_UPSTREAM_API_KEY", nullptr};
  test::ScopedEnv no_chat{"PEBBLET_UPSTREAM_CHAT_MODEL", nullptr};
  test::ScopedEnv no_whisper{"PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL", nullptr};
  test::ScopedEnv no_proxy{"QUILLO_PROXY_URL", nullptr};
  auto status = get_model_service_status(*state_);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Json{{"has_key", false}, {"env_override", false}, {"applies", true}}));
  auto after = sync_wait(set_model_service_key(*state_, "sk-1"));
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["has_key"], true);

  // Not set: the check says so without a request.
  QuilloConfig cfg = default_config();
  // A custom preset with no address or models is not set, and the check reports that without
  // sending any request.
  cfg.model_service = service("custom", "", "");
  ASSERT_TRUE(save_config(dirs_, *state_, cfg));
  auto check = sync_wait(check_model_service(*state_));
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, (Json{{"ok", false}, {"kind", "not_set"}, {"status", nullptr}}));

  // The account card: nothing to sign into at the local proxy, and where a code would be.
  auto account = proxy_get_account_status(dirs_, *state_);
  ASSERT_TRUE(account);
  EXPECT_EQ((*account)["local_proxy"], true);
  EXPECT_EQ((*account)["has_credentials"], true);
  EXPECT_EQ((*account)["code_log"], (dirs_.cache / "proxy.log").string());
  auto valid = sync_wait(proxy_validate_stored(*state_));
  ASSERT_TRUE(valid);
  EXPECT_TRUE(*valid);

  // Another proxy in force: the settings do not apply there, and its own account is asked for.
  cfg.openai.base_url = "https://proxy.example.com";
  // With the chat address moved to another proxy, the model-service settings stop applying, and
  // the local account is no longer offered.
  ASSERT_TRUE(save_config(dirs_, *state_, cfg));
  status = get_model_service_status(*state_);
  EXPECT_EQ((*status)["applies"], false);
  account = proxy_get_account_status(dirs_, *state_);
  EXPECT_EQ((*account)["local_proxy"], false);
  EXPECT_EQ((*account)["has_credentials"], false);

  // Setting OPENAI_API_KEY in the real environment is enough for the status to report the
  // override.
  test::ScopedEnv env_key{"OPENAI_API_KEY", "sk-env"};
  status = get_model_service_status(*state_);
  EXPECT_EQ((*status)["env_override"], true);
}

}  // namespace
}  // namespace pebblet
