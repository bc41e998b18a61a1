// The desktop's local services, through the built-in speech engine: the real pebblet-voice (and
// Open JTalk) started on demand for the engine's own address, reused while it runs, started again
// after it died, and stopped with the host; other addresses and programs already listening are left
// alone.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/host.hpp"
#include "app/local_services.hpp"
#include "app/voice_commands.hpp"
#include "build_settings.hpp"
#include "core/base64.hpp"
#include "core/fd.hpp"
#include "fake_server.hpp"
#include "platform/memory_vault.hpp"
#include "platform/service_process.hpp"
#include "test_support.hpp"

#ifndef PEBBLET_VOICE_BIN
#error "PEBBLET_VOICE_BIN must name the built pebblet-voice"
#endif

namespace pebblet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeServer;

int port_of(const std::string& base_url) {
  return std::stoi(base_url.substr(base_url.rfind(':') + 1));
}

// Seconds of sound in a 16-bit PCM WAV as the engine writes it (44-byte header).
double wav_seconds(const std::string& wav) {
  const auto le32 = [&wav](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(wav[at + i]);
    return v;
  };
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return 0;
  return static_cast<double>(le32(40)) / le32(28);
}

void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

class LocalEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_port();
    cfg_ = default_config();
    cfg_.tts.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    make_state(PEBBLET_VOICE_BIN);
  }

  void make_state(const fs::path& program, std::chrono::milliseconds ready_limit = 15s) {
    state_.reset();
    auto db = Db::open(home_.path() / "data");
    ASSERT_TRUE(db);
    state_ = std::make_unique<AppState>(cfg_, std::move(*db), std::make_unique<MemoryVault>());
    state_->voice_engine = std::make_unique<LocalService>(
        LocalServiceSettings{.name = "the built-in voice engine",
                             .argv = {program.string(), "--port", std::to_string(port_)},
                             .port = port_,
                             .log_file = log_file(),
                             .ready_limit = ready_limit});
  }

  fs::path log_file() const { return home_.path() / "cache" / "voice-engine.log"; }
  LocalService& engine() { return *state_->voice_engine; }

  Result<TtsAudio> speak(const std::string& text) {
    return sync_wait(generate_tts_audio(*state_, dirs_, text, std::string("happy")));
  }

  test::TempDir home_;
  AppDirs dirs_{home_.path() / "config", home_.path() / "data", home_.path() / "cache"};
  int port_ = 0;
  QuilloConfig cfg_;
  std::unique_ptr<AppState> state_;
};

TEST_F(LocalEngine, TheFirstReplyStartsTheEngineWhichThenStaysAndStopsByItsControlSocket) {
  EXPECT_FALSE(engine().running_pid());
  auto audio = speak("こんにちは、ずんだもんなのだ。");
  ASSERT_TRUE(audio) << audio.error().display();
  auto wav = base64_decode(audio->audio_base64);
  ASSERT_TRUE(wav);
  EXPECT_GT(wav_seconds(*wav), 0.5);
  EXPECT_EQ(audio->mime_type, "audio/wav");

  const auto pid = engine().running_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(speak("もう一度なのだ。"));
  EXPECT_EQ(engine().running_pid(), pid) << "a running engine is reused";
  EXPECT_NE(test::read_file(log_file())
                .find("pebblet-voice ready on http://127.0.0.1:" + std::to_string(port_)),
            std::string::npos);

  // Closing the socket is enough: the engine leaves by itself, with status 0, before any signal.
  const auto status = engine().stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(test::process_exists(*pid));
  EXPECT_FALSE(loopback_port_answers(port_));
}

TEST_F(LocalEngine, TheHostGoingAwayStopsTheEngine) {
  ASSERT_TRUE(speak("さようなら。"));
  const auto pid = engine().running_pid();
  ASSERT_TRUE(pid);
  state_.reset();
  EXPECT_FALSE(test::process_exists(*pid));
  EXPECT_FALSE(loopback_port_answers(port_));
}

TEST_F(LocalEngine, AnEngineThatDiedIsStartedAgain) {
  ASSERT_TRUE(speak("一つ目。"));
  const auto first = engine().running_pid();
  ASSERT_TRUE(first);
  ::kill(*first, SIGKILL);
  for (int i = 0; i < 400 && engine().running_pid(); ++i) std::this_thread::sleep_for(5ms);
  auto audio = speak("二つ目。");
  ASSERT_TRUE(audio) << audio.error().display();
  const auto second = engine().running_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST_F(LocalEngine, FirstRepliesArrivingTogetherStartOneEngine) {
  std::vector<Result<TtsAudio>> results(4, fail(QuilloError::plain("not run")));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([this, &results, i] { results[i] = speak("同時なのだ。"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().display();
  ASSERT_TRUE(engine().running_pid());
  // One start: the log was emptied once and holds one ready line.
  const std::string log = test::read_file(log_file());
  EXPECT_EQ(log.find("ready on"), log.rfind("ready on"));
}

TEST_F(LocalEngine, AnEngineAlreadyListeningThereIsUsedAsItIs) {
  FakeServer running;
  running.reply("/audio_query", FakeReply{200, R"({"speedScale":1.0})"});
  running.reply("/synthesis", FakeReply{200, "RIFF-fake", "audio/wav"});
  port_ = port_of(running.base_url());
  cfg_.tts.base_url = running.base_url();
  make_state(PEBBLET_VOICE_BIN);

  auto audio = speak("こんにちは");
  ASSERT_TRUE(audio) << audio.error().display();
  EXPECT_EQ(*base64_decode(audio->audio_base64), "RIFF-fake");
  EXPECT_EQ(running.request_count(), 2u);
  EXPECT_FALSE(engine().running_pid());
}

TEST_F(LocalEngine, OtherAddressesStartNothing) {
  FakeServer theirs;
  theirs.reply("/audio_query", FakeReply{200, "{}"});
  theirs.reply("/synthesis", FakeReply{200, "RIFF-theirs", "audio/wav"});
  for (const std::string& url : {theirs.base_url(), testing::unreachable_base_url()}) {
    cfg_.tts.base_url = url;
    make_state(PEBBLET_VOICE_BIN);
    (void)speak("こんにちは");
    EXPECT_FALSE(engine().running_pid()) << url;
    EXPECT_FALSE(loopback_port_answers(port_)) << url;
  }
  // And the system voice never asks for the engine either.
  cfg_.tts.base_url = "http://127.0.0.1:" + std::to_string(port_);
  cfg_.tts.engine = "system";
  make_state(PEBBLET_VOICE_BIN);
  (void)speak("こんにちは");
  EXPECT_FALSE(engine().running_pid());
}

TEST_F(LocalEngine, AStartThatFailsSaysWhyAndWhereTheLogIs) {
  struct Case {
    const char* name;
    std::string script;  // empty: no program at all
    std::string expected;
  };
  const Case cases[] = {
      {"missing program", "", "No such file or directory"},
      {"program that stops at once",
       "echo 'pebblet-voice: Open JTalk program not found at /nowhere (run scripts/bootstrap.sh)' "
       ">&2; exit 1",
       "pebblet-voice: Open JTalk program not found at /nowhere (run scripts/bootstrap.sh)"},
      {"program that never gets ready", "exec sleep 30", "it did not get ready in time"},
  };
  for (const auto& c : cases) {
    const fs::path program = home_.path() / "bin" / "pebblet-voice";
    fs::remove(program);
    if (!c.script.empty()) {
      fs::create_directories(program.parent_path());
      write_script(program, c.script);
    }
    make_state(program, 500ms);
    const auto began = std::chrono::steady_clock::now();
    auto audio = speak("こんにちは");
    ASSERT_FALSE(audio) << c.name;
    const std::string text = audio.error().display();
    EXPECT_EQ(text.rfind("the built-in voice engine did not start: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_NE(text.find("(log: " + log_file().string() + ")"), std::string::npos) << text;
    EXPECT_FALSE(engine().running_pid()) << c.name;
    // Well under the program's own 30 s: a program that does not get ready is ended.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << c.name;
  }
}

TEST(HostLocalServices, TheHostStartsItsServicesForTheDefaultAddresses) {
  test::TempDir home;
  const AppDirs dirs{home.path() / "config", home.path() / "data", home.path() / "cache"};
  auto host = Host::start(
      dirs, nullptr, [](std::function<void()> task) { task(); }, std::make_unique<MemoryVault>());
  ASSERT_TRUE(host) << host.error().display();
  (*host)->wait_for_store();
  auto& state = (*host)->state();
  ASSERT_TRUE(state.voice_engine);
  EXPECT_EQ(state.voice_engine->url(), build::kVoiceEngineUrl);
  auto cfg = state.config_snapshot();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(state.voice_engine->serves(cfg->tts.base_url));
  EXPECT_FALSE(state.voice_engine->running_pid());
  ASSERT_TRUE(state.proxy);
  EXPECT_EQ(state.proxy->url(), "http://127.0.0.1:" + std::to_string(build::kProxyPort));
  EXPECT_FALSE(state.proxy->running_pid());
}

}  // namespace
}  // namespace pebblet
