// The desktop's local services, through the built-in speech engine: the real pebblet-voice (and
// Open JTalk) started on demand for the engine's own address on its private Unix socket, reused
// while it runs, started again after it died, and stopped with the host; other addresses are left
// alone and an engine already answering on the socket is used as it is.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "core/unix_socket.hpp"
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

// Seconds of sound in a 16-bit PCM WAV as the engine writes it (44-byte header).
double wav_seconds(const std::string& wav) {
  // Reads four bytes at an offset as a little-endian value: the loop starts at the highest byte
  // and shifts each earlier byte in below it. There is no bounds check here; the size test on the
  // next line guards every call.
  const auto le32 = [&wav](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(wav[at + i]);
    return v;
  };
  // Anything shorter than the 44-byte header, or without "RIFF" at 0 and "WAVE" at 8, counts as 0
  // seconds. A check such as EXPECT_GT(..., 0.5) then fails instead of reading past the string.
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return 0;
  // In the standard WAV header, offset 40 is the data size in bytes and offset 28 the byte rate.
  // For example, 48000 data bytes at 24000 bytes per second gives 2.0 seconds.
  return static_cast<double>(le32(40)) / le32(28);
}

// Permissions become owner read, write and execute only, so the launcher can run the script as the
// engine program.
void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Each test gets a fresh temporary home and a config whose TTS address is the engine's own. Its
// AppState holds a LocalService for the chosen program as voice_engine.
class LocalEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = default_config();
    // The configured address carries a trailing slash the built-in one lacks; the first test still
    // expects the engine to start, so the match tolerates it.
    cfg_.tts.base_url = std::string(build::kLocalVoiceEngineUrl) + "/";
    make_state(PEBBLET_VOICE_BIN);
  }

  // Rebuilds the whole state. Later tests call it again to change the program, the ready limit or
  // the config. ready_limit bounds how long a start waits for the engine to report ready; the
  // failing-start test passes 500 ms.
  void make_state(const fs::path& program, std::chrono::milliseconds ready_limit = 15s) {
    // Resetting first ends the previous state, and with it any engine it started, before a new one
    // opens the same data folder and socket path.
    state_.reset();
    auto db = Db::open(home_.path() / "data");
    ASSERT_TRUE(db);
    state_ = std::make_unique<AppState>(cfg_, std::move(*db), std::make_unique<MemoryVault>());
    state_->voice_engine =
        std::make_unique<LocalService>(LocalServiceSettings{.name = "the built-in voice engine",
                                                            .argv = {program.string()},
                                                            .url = build::kLocalVoiceEngineUrl,
                                                            .socket = socket(),
                                                            .log_file = log_file(),
                                                            .ready_limit = ready_limit});
    route_to_local_services(*state_);
  }

  fs::path log_file() const { return home_.path() / "cache" / "voice-engine.log"; }
  fs::path socket() const { return home_.path() / "run" / "voice.sock"; }
  LocalService& engine() { return *state_->voice_engine; }

  // Runs the TTS path synchronously with "happy" as its last argument. This path is what starts
  // the engine on demand.
  Result<TtsAudio> speak(const std::string& text) {
    return sync_wait(generate_tts_audio(*state_, dirs_, text, std::string("happy")));
  }

  test::TempDir home_;
  AppDirs dirs_{home_.path() / "config", home_.path() / "data", home_.path() / "cache",
                home_.path() / "run"};
  QuilloConfig cfg_;
  std::unique_ptr<AppState> state_;
};

TEST_F(LocalEngine, TheFirstReplyStartsTheEngineWhichThenStaysAndStopsByItsControlSocket) {
  // Creating the state starts nothing; only a reply that needs speech does.
  EXPECT_FALSE(engine().running_pid());
  auto audio = speak("こんにちは、ずんだもんなのだ。");
  ASSERT_TRUE(audio) << audio.error().display();
  auto wav = base64_decode(audio->audio_base64);
  ASSERT_TRUE(wav);
  EXPECT_GT(wav_seconds(*wav), 0.5);
  EXPECT_EQ(audio->mime_type, "audio/wav");

  // The pid is kept to prove the second reply reuses the process and that stop ends it.
  const auto pid = engine().running_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(speak("もう一度なのだ。"));
  EXPECT_EQ(engine().running_pid(), pid) << "a running engine is reused";
  // The log file receives the engine's ready line, naming the socket path it was given.
  EXPECT_NE(test::read_file(log_file()).find("pebblet-voice ready on unix:" + socket().string()),
            std::string::npos);
  // The folder and the socket are this user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(socket().parent_path().c_str(), &st), 0);
  // The & 07777 mask keeps the permission bits plus setuid, setgid and sticky, so 0700 means
  // exactly owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Closing the socket is enough: the engine leaves by itself, with status 0, before any signal.
  const auto status = engine().stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(test::process_exists(*pid));
  // symlink_status does not follow links, so anything left at the path, even a dangling link,
  // would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket()))) << "a clean exit removes the socket";
}

TEST_F(LocalEngine, TheHostGoingAwayStopsTheEngine) {
  ASSERT_TRUE(speak("さようなら。"));
  const auto pid = engine().running_pid();
  ASSERT_TRUE(pid);
  // Only destroying the AppState happens here; nothing calls stop, so the teardown itself must end
  // the engine.
  state_.reset();
  EXPECT_FALSE(test::process_exists(*pid));
  // No other process answers on the socket afterwards either.
  EXPECT_FALSE(unix_socket_answers(socket()));
}

TEST_F(LocalEngine, AnEngineThatDiedIsStartedAgain) {
  ASSERT_TRUE(speak("一つ目。"));
  const auto first = engine().running_pid();
  ASSERT_TRUE(first);
  ::kill(*first, SIGKILL);
  // Polls at most 400 times 5 ms, about 2 s, for the service to notice the death. The reply below
  // runs either way.
  for (int i = 0; i < 400 && engine().running_pid(); ++i) std::this_thread::sleep_for(5ms);
  auto audio = speak("二つ目。");
  ASSERT_TRUE(audio) << audio.error().display();
  const auto second = engine().running_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST_F(LocalEngine, FirstRepliesArrivingTogetherStartOneEngine) {
  // Every slot starts as a failure, so a thread that never stored its result would show up.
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
  // find and rfind return the same position only when "ready on" occurs once or not at all.
  EXPECT_EQ(log.find("ready on"), log.rfind("ready on"));
}

// Another window of the same user started it: it answers on the socket, and is used as it is.
TEST_F(LocalEngine, AnEngineAlreadyAnsweringOnTheSocketIsUsedAsItIs) {
  // The private runtime folder has to exist before the other process binds its socket inside it.
  ASSERT_TRUE(ensure_private_dir(socket().parent_path()));
  // The other engine gets the same --socket and --control-fd 3 arguments that the failing-start
  // test shows LocalService passing to its program.
  auto theirs = ServiceProcess::start(
      ServiceLaunch{.argv = {PEBBLET_VOICE_BIN, "--socket", socket().string(), "--control-fd", "3"},
                    .log_file = home_.path() / "theirs.log"});
  ASSERT_TRUE(theirs) << theirs.error().display();
  // Waits up to 15 s for the first line from the process, taken as its ready line.
  auto ready = theirs->read_line(15s);
  ASSERT_TRUE(ready) << test::read_file(home_.path() / "theirs.log");

  auto audio = speak("こんにちは");
  ASSERT_TRUE(audio) << audio.error().display();
  EXPECT_GT(wav_seconds(*base64_decode(audio->audio_base64)), 0.2);
  // running_pid stays empty because the service found an answering socket and started no process
  // of its own.
  EXPECT_FALSE(engine().running_pid()) << "nothing of ours was started";
  EXPECT_TRUE(theirs->running());
}

TEST_F(LocalEngine, OtherAddressesStartNothing) {
  // The fake answers both endpoints, so the reply can succeed against an address that is not the
  // engine's.
  FakeServer theirs;
  theirs.reply("/audio_query", FakeReply{200, "{}"});
  theirs.reply("/synthesis", FakeReply{200, "RIFF-theirs", "audio/wav"});
  // The engine's former loopback address included: it is a TCP address like any other here.
  for (const std::string& url : {theirs.base_url(), testing::unreachable_base_url(),
                                 std::string("http://127.0.0.1:50121")}) {
    cfg_.tts.base_url = url;
    make_state(PEBBLET_VOICE_BIN);
    (void)speak("こんにちは");
    EXPECT_FALSE(engine().running_pid()) << url;
    // Not even the socket file is created for these addresses.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket()))) << url;
  }
  // And the system voice never asks for the engine either.
  cfg_.tts.base_url = build::kLocalVoiceEngineUrl;
  // The engine's own address with the "system" engine still starts nothing.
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
      {"program that is handed its socket", "echo \"pebblet-voice: got $*\" >&2; exit 1",
       "pebblet-voice: got --socket " + socket().string() + " --control-fd 3"},
  };
  for (const auto& c : cases) {
    const fs::path program = home_.path() / "bin" / "pebblet-voice";
    // Clears the previous case's script; removing a path that does not exist is not an error.
    fs::remove(program);
    if (!c.script.empty()) {
      fs::create_directories(program.parent_path());
      write_script(program, c.script);
    }
    // A 500 ms ready limit keeps the never-ready case short.
    make_state(program, 500ms);
    const auto began = std::chrono::steady_clock::now();
    auto audio = speak("こんにちは");
    ASSERT_FALSE(audio) << c.name;
    const std::string text = audio.error().display();
    // rfind with position 0 equal to 0 is a starts-with check.
    EXPECT_EQ(text.rfind("the built-in voice engine did not start: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_NE(text.find("(log: " + log_file().string() + ")"), std::string::npos) << text;
    EXPECT_FALSE(engine().running_pid()) << c.name;
    // Well under the program's own 30 s: a program that does not get ready is ended.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << c.name;
  }
}

// Host::start is given a runner that executes each task at once on the calling thread. Both
// services must exist with the default settings, yet neither has started.
TEST(HostLocalServices, TheHostStartsItsServicesForTheDefaultAddresses) {
  test::TempDir home;
  const AppDirs dirs{home.path() / "config", home.path() / "data", home.path() / "cache",
                     home.path() / "run"};
  auto host = Host::start(
      dirs, nullptr, [](std::function<void()> task) { task(); }, std::make_unique<MemoryVault>());
  ASSERT_TRUE(host) << host.error().display();
  (*host)->wait_for_store();
  auto& state = (*host)->state();
  ASSERT_TRUE(state.voice_engine);
  EXPECT_EQ(state.voice_engine->url(), "http://voice.pebblet.localhost");
  EXPECT_EQ(state.voice_engine->socket_path(), dirs.runtime / "voice.sock");
  auto cfg = state.config_snapshot();
  ASSERT_TRUE(cfg);
  // The default TTS address is served by the engine, so a first reply would start it.
  EXPECT_TRUE(state.voice_engine->serves(cfg->tts.base_url));
  EXPECT_FALSE(state.voice_engine->running_pid());
  ASSERT_TRUE(state.proxy);
  EXPECT_EQ(state.proxy->url(), "http://proxy.pebblet.localhost");
  EXPECT_EQ(state.proxy->socket_path(), dirs.runtime / "proxy.sock");
  EXPECT_TRUE(state.proxy->serves(cfg->openai.base_url));
  EXPECT_FALSE(state.proxy->running_pid());
}

// The runtime folder must be the user's own and private before a socket goes there; a socket
// path longer than a Unix socket address holds is said to be so, before anything is started.
TEST_F(LocalEngine, AFolderOrSocketPathThatCannotBeUsedSaysWhy) {
  const fs::path run = socket().parent_path();
  // Only the parent is made, so each case can put a file, a link or nothing in the runtime
  // folder's place.
  fs::create_directories(run.parent_path());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path socket;
    std::string expected;
  };
  // The 120-byte folder name alone already exceeds the 107-byte limit the error text names.
  const fs::path long_socket = home_.path() / std::string(120, 'x') / "voice.sock";
  const Case cases[] = {
      {"a file in the folder's place", [&] { test::write_file(run, "not a folder"); }, socket(),
       "is not a folder"},
      {"a symbolic link in the folder's place",
       [&] { fs::create_directory_symlink(home_.path(), run); }, socket(), "is not a folder"},
      {"a path too long for a Unix socket", [] {}, long_socket,
       "bytes long, more than the 107 a Unix socket allows"},
  };
  for (const auto& c : cases) {
    // remove_all clears what the previous case left; on a symbolic link it removes the link, not
    // the home it points to.
    fs::remove_all(run);
    c.arrange();
    // The service is built directly with the case's socket path, and ensure_running is called
    // without any reply.
    state_->voice_engine =
        std::make_unique<LocalService>(LocalServiceSettings{.name = "the built-in voice engine",
                                                            .argv = {PEBBLET_VOICE_BIN},
                                                            .url = build::kLocalVoiceEngineUrl,
                                                            .socket = c.socket,
                                                            .log_file = log_file()});
    auto started = engine().ensure_running();
    ASSERT_FALSE(started) << c.name;
    EXPECT_NE(started.error().display().find(c.expected), std::string::npos)
        << c.name << ": " << started.error().display();
    EXPECT_FALSE(engine().running_pid()) << c.name;
  }
  fs::remove_all(run);
  // A folder of ours with too wide a mode is made private, and then used.
  fs::create_directories(run);
  // Gives the folder mode 0774, wider than the 0700 it must end up with.
  fs::permissions(run, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);
  make_state(PEBBLET_VOICE_BIN);
  ASSERT_TRUE(engine().ensure_running());
  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  // ensure_running narrowed the existing folder to 0700 instead of refusing it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace pebblet
