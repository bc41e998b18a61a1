// The desktop host against the real pebblet-proxy, started on demand by the host's own mechanism
// for its address, on its private Unix socket: registration with the console mailer's code, chat
// and transcription relayed to a stand-in upstream with the proxy's key and model, the proxy's
// refusals reaching the host as texts the page recognises, and the proxy stopped with the host.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "account/credentials.hpp"
#include "account/local_account.hpp"
#include "app/account_commands.hpp"
#include "app/app_state.hpp"
#include "app/chat_commands.hpp"
#include "app/config_commands.hpp"
#include "app/local_services.hpp"
#include "app/model_service_commands.hpp"
#include "app/voice_commands.hpp"
#include "build_settings.hpp"
#include "core/base64.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "core/unix_socket.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "platform/service_process.hpp"
#include "test_support.hpp"

#ifndef PEBBLET_PROXY_BIN
#error "PEBBLET_PROXY_BIN must name the built pebblet-proxy"
#endif

extern char** environ;

namespace pebblet {
namespace {

namespace fs = std::filesystem;
using testing::FakeReply;
using testing::FakeServer;

constexpr const char* kEmail = "mio@example.com";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kUpstreamKey = "upstream-key-of-the-proxy";

Json chat_reply(const std::string& content) {
  Json body = Json::object();
  body["choices"] = Json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}});
  return body;
}

// Every variable of the proxy's settings in the runner's environment, unset for the test's life,
// so that only what a case sets reaches the proxy the host starts.
std::vector<std::unique_ptr<test::ScopedEnv>> without_proxy_settings() {
  std::vector<std::string> names = {"OPENAI_API_KEY", "QUILLO_PROXY_URL"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string name(entry.substr(0, entry.find('=')));
    for (const std::string_view prefix : {"PEBBLET_PROXY_", "PEBBLET_UPSTREAM_", "PEBBLET_SMTP_"}) {
      if (name.starts_with(prefix)) names.push_back(name);
    }
  }
  std::vector<std::unique_ptr<test::ScopedEnv>> unset;
  for (const auto& name : names) unset.push_back(std::make_unique<test::ScopedEnv>(name, nullptr));
  return unset;
}

class LocalProxy : public ::testing::Test {
 protected:
  LocalProxy() {
    upstream_.reply("/v1/chat/completions",
                    FakeReply{200, dump_compact(chat_reply("やあ、聞こえてるよ"))});
    upstream_.reply("/v1/audio/transcriptions", FakeReply{200, "  こんにちは\n", "text/plain"});
    auto db = Db::open(home_.path() / "data");
    if (!db) throw std::runtime_error(db.error().display());
    QuilloConfig config = default_config();
    config.provider = Provider::OpenAi;
    config.openai.base_url = url();
    // What the client would send on its own; the proxy must put its own in their place.
    config.openai.api_key = "client-key-never-relayed";
    config.openai.chat_model = "client-chat-model";
    config.openai.transcription_model = "client-whisper";
    auto secrets = std::make_unique<MemoryVault>();
    vault_ = secrets.get();
    state_ = std::make_unique<AppState>(std::move(config), std::move(*db), std::move(secrets));
    state_->proxy = std::make_unique<LocalService>(LocalServiceSettings{
        .name = "the local proxy",
        .argv = {PEBBLET_PROXY_BIN, "--database", (home_.path() / "data" / "proxy.sqlite").string(),
                 "--mailer", "console"},
        .url = url(),
        .socket = socket(),
        .log_file = log_file(),
        .handshake = [this] { return local_proxy_handshake(*state_, process_env()); }});
    route_to_local_services(*state_);
  }

  std::string url() const { return build::kLocalProxyUrl; }
  fs::path socket() const { return home_.path() / "run" / "proxy.sock"; }
  fs::path log_file() const { return home_.path() / "cache" / "proxy.log"; }

  // The code the console mailer printed last for `email`, from the proxy's log.
  std::string mailed_code(const std::string& email) {
    const std::string log = test::read_file(log_file());
    const std::regex line("code for " + email + ": ([0-9]{6})");
    std::string code;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
      code = (*it)[1];
    }
    return code;
  }

  // Registers through the host's commands: the code request starts the proxy when needed.
  std::string register_account() {
    auto requested = sync_wait(proxy_auth_request(*state_, kEmail));
    EXPECT_TRUE(requested) << requested.error().display();
    const std::string code = mailed_code(kEmail);
    EXPECT_EQ(code.size(), 6u) << test::read_file(log_file());
    auto id = sync_wait(proxy_auth_verify_and_store(*state_, kEmail, code, kPassword));
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : std::string();
  }

  Result<Json> chat(const std::string& text) { return sync_wait(send_text_message(*state_, text)); }

  test::TempDir home_;
  // Nothing the proxy does may reach the user's own folders or the runner's settings.
  test::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  test::ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / "config").c_str()};
  test::ScopedEnv data_env_{"XDG_DATA_HOME", (home_.path() / "data").c_str()};
  test::ScopedEnv cache_env_{"XDG_CACHE_HOME", (home_.path() / "cache").c_str()};
  std::vector<std::unique_ptr<test::ScopedEnv>> unset_ = without_proxy_settings();
  FakeServer upstream_;  // outlives the proxy, which the state stops
  test::ScopedEnv upstream_url_{"PEBBLET_UPSTREAM_BASE_URL",
                                (upstream_.base_url() + "/v1").c_str()};
  test::ScopedEnv upstream_key_{"PEBBLET_UPSTREAM_API_KEY", kUpstreamKey};
  test::ScopedEnv chat_model_{"PEBBLET_UPSTREAM_CHAT_MODEL", "proxy-chat-model"};
  test::ScopedEnv whisper_{"PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL", "proxy-whisper"};
  test::ScopedEnv allowance_{"PEBBLET_PROXY_DAILY_ALLOWANCE", "3"};
  MemoryVault* vault_ = nullptr;
  std::unique_ptr<AppState> state_;
};

TEST_F(LocalProxy, ChatsWithoutSignUpAndTranscribesUntilTheDailyAllowanceIsSpent) {
  EXPECT_FALSE(state_->proxy->running_pid());
  // Nothing to sign into, and nothing started to say so.
  auto valid = sync_wait(proxy_validate_stored(*state_));
  ASSERT_TRUE(valid) << valid.error().display();
  EXPECT_TRUE(*valid);
  EXPECT_FALSE(state_->proxy->running_pid());

  // Allowance 1 of 3: the first turn starts the proxy with the desktop's own account, the reply
  // comes back, and the upstream saw the proxy's key and model only.
  auto reply = chat("こんにちは");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_TRUE(state_->proxy->running_pid());
  EXPECT_EQ((*reply)["assistant_text"], "やあ、聞こえてるよ");
  auto owner = local_proxy_account(*vault_);
  ASSERT_TRUE(owner);
  ASSERT_EQ(upstream_.request_count(), 1u);
  const auto sent = upstream_.requests()[0];
  EXPECT_EQ(sent.path, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kUpstreamKey);
  const Json body = Json::parse(sent.body);
  EXPECT_EQ(body["model"], "proxy-chat-model");
  EXPECT_NE(sent.body.find("こんにちは"), std::string::npos);
  const std::string basic = base64_encode(owner->account_id + ":" + owner->password);
  for (const auto& [name, value] : sent.headers) {
    EXPECT_EQ(value.find("client-key-never-relayed"), std::string::npos) << name;
    EXPECT_EQ(value.find(basic), std::string::npos) << name;
    EXPECT_EQ(value.find(owner->password), std::string::npos) << name;
  }
  EXPECT_EQ(sent.body.find("client-"), std::string::npos) << sent.body;
  EXPECT_EQ(test::read_file(log_file()).find(owner->password), std::string::npos);

  // 2 of 3: a recording relayed as a form with the proxy's model, the plain-text answer trimmed.
  auto heard = sync_wait(transcribe_audio(
      *state_, TranscribeRequest{base64_encode("RIFF....WAVEfmt recording"), "audio/wav"}));
  ASSERT_TRUE(heard) << heard.error().display();
  EXPECT_EQ(*heard, "こんにちは");
  ASSERT_EQ(upstream_.request_count(), 2u);
  const auto upload = upstream_.requests()[1];
  EXPECT_EQ(upload.path, "/v1/audio/transcriptions");
  EXPECT_EQ(upload.header("authorization"), std::string("Bearer ") + kUpstreamKey);
  EXPECT_NE(upload.body.find("name=\"model\"\r\n\r\nproxy-whisper\r\n"), std::string::npos)
      << upload.body;
  EXPECT_NE(upload.body.find("RIFF....WAVEfmt recording"), std::string::npos);
  EXPECT_EQ(upload.body.find("client-whisper"), std::string::npos);

  // 3 of 3, then the limit: a text the page reads as the daily limit, and nothing relayed.
  ASSERT_TRUE(chat("もう一回"));
  auto refused = chat("まだ話せる?");
  ASSERT_FALSE(refused);
  const std::string text = refused.error().display();
  EXPECT_NE(text.find("http status 429"), std::string::npos) << text;
  EXPECT_NE(text.find("Daily limit exceeded"), std::string::npos) << text;
  EXPECT_EQ(upstream_.request_count(), 3u);

  // A second account can still be made by hand: its code is in the proxy's log.
  EXPECT_FALSE(register_account().empty());
  auto again = sync_wait(proxy_auth_request(*state_, kEmail));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), R"(http status 409: {"error":"Account already exists"})");
}

TEST_F(LocalProxy, WithoutAModelServiceTheTurnSaysSoBeforeStartingAnything) {
  test::ScopedEnv no_upstream{"PEBBLET_UPSTREAM_BASE_URL", nullptr};
  test::ScopedEnv no_key{"PEBBLET_UPSTREAM_API_KEY", nullptr};
  test::ScopedEnv no_chat{"PEBBLET_UPSTREAM_CHAT_MODEL", nullptr};
  test::ScopedEnv no_whisper{"PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL", nullptr};
  auto reply = chat("こんにちは");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), "no_model_service");
  EXPECT_NE(reply.error().display().find("no model service is set"), std::string::npos);
  EXPECT_FALSE(state_->proxy->running_pid());
  EXPECT_EQ(upstream_.request_count(), 0u);
}

TEST_F(LocalProxy, ASettingsChangeReachesTheRunningAppsProxyAtItsNextUse) {
  // No environment: the service comes from the settings and the key from the vault.
  test::ScopedEnv no_upstream{"PEBBLET_UPSTREAM_BASE_URL", nullptr};
  test::ScopedEnv no_key{"PEBBLET_UPSTREAM_API_KEY", nullptr};
  test::ScopedEnv no_chat{"PEBBLET_UPSTREAM_CHAT_MODEL", nullptr};
  test::ScopedEnv no_whisper{"PEBBLET_UPSTREAM_TRANSCRIPTION_MODEL", nullptr};
  const AppDirs dirs{home_.path() / "config", home_.path() / "data", home_.path() / "cache",
                     home_.path() / "run"};
  QuilloConfig cfg = *state_->config_snapshot();
  cfg.model_service = ModelServiceConfig{"custom", upstream_.base_url() + "/v1", "settings-model",
                                         "settings-whisper"};
  ASSERT_TRUE(save_config(dirs, *state_, cfg));
  ASSERT_TRUE(sync_wait(set_model_service_key(*state_, "sk-first")));
  ASSERT_TRUE(chat("一回目"));
  const auto first_pid = state_->proxy->running_pid();
  ASSERT_TRUE(first_pid);
  ASSERT_EQ(upstream_.request_count(), 1u);
  EXPECT_EQ(upstream_.requests()[0].header("authorization"), std::string("Bearer sk-first"));
  EXPECT_EQ(Json::parse(upstream_.requests()[0].body)["model"], "settings-model");

  // A new key and model: the next turn uses them, without restarting the app.
  ASSERT_TRUE(sync_wait(set_model_service_key(*state_, "sk-second")));
  cfg.model_service.chat_model = "settings-model-2";
  ASSERT_TRUE(save_config(dirs, *state_, cfg));
  ASSERT_TRUE(chat("二回目"));
  ASSERT_EQ(upstream_.request_count(), 2u);
  EXPECT_EQ(upstream_.requests()[1].header("authorization"), std::string("Bearer sk-second"));
  EXPECT_EQ(Json::parse(upstream_.requests()[1].body)["model"], "settings-model-2");
  EXPECT_NE(state_->proxy->running_pid(), first_pid);
  EXPECT_FALSE(test::process_exists(*first_pid));

  // The keys are in the vault only: not in the configuration file, the proxy's log, or the
  // proxy's argument list.
  const auto pid = state_->proxy->running_pid();
  ASSERT_TRUE(pid);
  const std::string args = test::read_file("/proc/" + std::to_string(*pid) + "/cmdline");
  for (const char* key : {"sk-first", "sk-second"}) {
    EXPECT_EQ(test::read_file(config_file_in(dirs.config)).find(key), std::string::npos);
    EXPECT_EQ(test::read_file(log_file()).find(key), std::string::npos);
    EXPECT_EQ(args.find(key), std::string::npos);
  }
  EXPECT_NE(args.find("--control-settings"), std::string::npos);
}

TEST_F(LocalProxy, TheHostGoingAwayStopsTheProxy) {
  ASSERT_FALSE(unix_socket_answers(socket()));
  auto requested = sync_wait(proxy_auth_request(*state_, kEmail));
  ASSERT_TRUE(requested) << requested.error().display();
  const auto pid = state_->proxy->running_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(unix_socket_answers(socket()));
  EXPECT_NE(test::read_file(log_file()).find("pebblet-proxy ready on unix:" + socket().string()),
            std::string::npos);

  state_.reset();
  EXPECT_FALSE(test::process_exists(*pid));
  // It left cleanly and took its socket with it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
}

}  // namespace
}  // namespace pebblet
