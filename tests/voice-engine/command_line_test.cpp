// pebblet-voice's command line beyond plain serving: the control socket of the server, and the
// one-shot modes --write and --speak with Open JTalk running for real. Players are stand-in
// scripts named like the real ones in a PATH of the test's own; each test has its own HOME, XDG
// folders and TMPDIR.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "voice-engine/wav.hpp"

namespace pebblet::voice_engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts the program with exactly `env`; `control` (when >= 0) becomes its descriptor 3.
pid_t start_engine(std::vector<std::string> args, std::vector<std::string> env, const fs::path& out,
                   const fs::path& err, int control = -1) {
  args.insert(args.begin(), PEBBLET_VOICE_PROGRAM);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (control >= 0) ::posix_spawn_file_actions_adddup2(&actions, control, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

// The exit status of `pid`, 128 + the signal when one ended it; -1 when it is still running after
// `limit_s` seconds (it is then killed).
int wait_exit(pid_t pid, double limit_s) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(limit_s);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Processes of the process group `group` still running (zombies not counted: an orphan's is
// reaped by whoever adopted it, not by the test).
std::vector<int> running_in_group(pid_t group) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

// Waits until `done` holds, at most `limit_s` seconds.
template <class F>
bool eventually(F done, double limit_s) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(limit_s);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

const std::string kSentence = "今日はとても良い天気ですね。散歩に行きましょう。";

class VoiceEngineCommandLine : public testing::Test {
 protected:
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("pebblet-voice-cli-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* dir : {"home", "tmp", "bin", "files"}) fs::create_directories(root_ / dir);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<std::string> env(const std::string& path) const {
    const std::string home = (root_ / "home").string();
    return {"PATH=" + path,
            "HOME=" + home,
            "XDG_CONFIG_HOME=" + home + "/config",
            "XDG_DATA_HOME=" + home + "/data",
            "XDG_CACHE_HOME=" + home + "/cache",
            "XDG_STATE_HOME=" + home + "/state",
            "TMPDIR=" + (root_ / "tmp").string()};
  }

  struct Result {
    int status;
    std::string said;  // standard error
  };

  Result run(const std::vector<std::string>& args, const std::string& path = "/usr/bin:/bin") {
    const pid_t pid = start_engine(args, env(path), root_ / "stdout", root_ / "stderr");
    if (pid < 0) return {-1, "spawn failed"};
    return {wait_exit(pid, 120), slurp(root_ / "stderr")};
  }

  // A stand-in player in `dir` named `name`: logs its name and arguments, copies the file it was
  // given (its last argument) to files/played.wav, then runs `then`.
  fs::path add_player(const fs::path& dir, const std::string& name, const std::string& then = "") {
    fs::create_directories(dir);
    const fs::path script = dir / name;
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$0 $*\" >> '" << (root_ / "player.log").string() << "'\n"
                          << "for last; do :; done\n"
                          << "/bin/cp \"$last\" '" << (root_ / "files/played.wav").string() << "'\n"
                          << then << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  bool tmp_is_empty() const { return fs::is_empty(root_ / "tmp"); }

  fs::path root_;
};

// --- the control socket ------------------------------------------------------------------------

TEST_F(VoiceEngineCommandLine, ControlSocketGetsTheReadyLineAndItsClosingStopsTheEngine) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t pid = start_engine({"--port", "0", "--control-fd", "3"}, env("/usr/bin:/bin"),
                                 root_ / "stdout", root_ / "stderr", pair[1]);
  ::close(pair[1]);
  ASSERT_GT(pid, 0);

  std::string line;
  pollfd p{pair[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
    char buf[256];
    const ssize_t n = ::recv(pair[0], buf, sizeof buf, 0);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  const std::string prefix = "pebblet-voice ready on http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line << slurp(root_ / "stderr");
  EXPECT_EQ(slurp(root_ / "stdout"), line);
  httplib::Client client("127.0.0.1", std::stoi(line.substr(prefix.size())));
  const auto version = client.Get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);

  // What the parent writes is dropped; its hanging up ends the engine, cleanly.
  ASSERT_EQ(::send(pair[0], "hello\n", 6, MSG_NOSIGNAL), 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "stopped on data rather than end-of-file";
  ::close(pair[0]);
  EXPECT_EQ(wait_exit(pid, 10), 0) << slurp(root_ / "stderr");
}

TEST_F(VoiceEngineCommandLine, ControlFdMustBeAnOpenDescriptorAndGetsNothingWithoutAPort) {
  for (const char* n : {"2", "0", "77", "abc", "-3"}) {
    const Result r = run({"--port", "0", "--control-fd", n});
    EXPECT_EQ(r.status, 2) << n << ": " << r.said;
    EXPECT_NE(r.said.find("--control-fd wants an open file descriptor"), std::string::npos)
        << r.said;
  }

  // A port already taken: exit 1, and the socket only reads end-of-file.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t pid =
      start_engine({"--port", std::to_string(ntohs(addr.sin_port)), "--control-fd", "3"},
                   env("/usr/bin:/bin"), root_ / "stdout", root_ / "stderr", pair[1]);
  ::close(pair[1]);
  EXPECT_EQ(wait_exit(pid, 10), 1);
  EXPECT_NE(slurp(root_ / "stderr").find("cannot listen"), std::string::npos);
  char buf[64];
  EXPECT_EQ(::recv(pair[0], buf, sizeof buf, MSG_DONTWAIT), 0);
  ::close(pair[0]);
  ::close(taken);
}

// --- --write -----------------------------------------------------------------------------------

TEST_F(VoiceEngineCommandLine, WriteMakesA24kHzMonoWavThatFollowsSpeedAndStyle) {
  auto write = [this](const std::string& name, std::vector<std::string> options,
                      const std::string& text) {
    const fs::path file = root_ / "files" / name;
    options.insert(options.begin(), {"--write", file.string()});
    options.insert(options.end(), {"--", text});
    const Result r = run(options);
    EXPECT_EQ(r.status, 0) << r.said;
    EXPECT_EQ(r.said, "");
    const std::string bytes = slurp(file);
    auto pcm = parse_wav(bytes);
    EXPECT_TRUE(pcm) << name;
    if (!pcm) return Pcm{};
    EXPECT_EQ(pcm->sample_rate, 24000) << name;
    EXPECT_EQ(bytes[22], 1) << name << ": channel count";
    return *pcm;
  };
  const Pcm normal = write("normal.wav", {}, kSentence);
  const Pcm fast = write("fast.wav", {"--speed", "1.5"}, kSentence);
  const Pcm other = write("other.wav", {"--style", "53"}, kSentence);
  const Pcm dash = write("dash.wav", {}, "-x はい、そうです。");
  // Speech only: 0.1 s of silence before and after, as /synthesis by default.
  EXPECT_LT(fast.seconds() - 0.2, (normal.seconds() - 0.2) / 1.35);
  EXPECT_NE(other.samples, normal.samples);
  EXPECT_GT(dash.seconds(), 0.5);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(VoiceEngineCommandLine, WriteReplacesAFileWholeAndOnFailureLeavesItAlone) {
  const fs::path file = root_ / "files" / "speech.wav";
  std::ofstream(file) << "old";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string text;
    const char* said;
  };
  const Case cases[] = {
      {"unknown style", {"--style", "999"}, "はい", "no style with id 999"},
      {"style not an integer", {"--style", "3.5"}, "はい", "--style wants an integer"},
      {"speed out of range", {"--speed", "2.5"}, "はい", "speed must be within 0.5..2"},
      {"speed not a number", {"--speed", "fast"}, "はい", "--speed wants a number"},
      {"blank text", {}, " \t\n　", "text is empty"},
      {"control character",
       {},
       "a\x07"
       "b",
       "control characters"},
      {"invalid UTF-8", {}, "\xff", "UTF-8"},
      {"20 001 characters", {}, std::string(20001, 'a'), "longer than 20000 characters"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--write", file.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--", c.text});
    const Result r = run(args);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.said;
    EXPECT_TRUE(r.said.starts_with("pebblet-voice: ")) << c.name << ": " << r.said;
    EXPECT_NE(r.said.find(c.said), std::string::npos) << c.name << ": " << r.said;
    EXPECT_EQ(std::count(r.said.begin(), r.said.end(), '\n'), 1) << c.name << ": " << r.said;
    EXPECT_EQ(slurp(file), "old") << c.name;
  }
  const Result missing = run({"--write", (root_ / "nowhere" / "x.wav").string(), "--", "はい"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.said.find("cannot write"), std::string::npos) << missing.said;
  const Result folder = run({"--write", (root_ / "files").string(), "--", "はい"});
  EXPECT_EQ(folder.status, 1) << folder.said;

  const Result ok = run({"--write", file.string(), "--", "はい"});
  EXPECT_EQ(ok.status, 0) << ok.said;
  EXPECT_TRUE(parse_wav(slurp(file)));
  // Nothing beside it: no temporary file left by any of the runs.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "files"), fs::directory_iterator()), 1);
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(VoiceEngineCommandLine, OneShotUsageErrors) {
  const std::string file = (root_ / "files" / "x.wav").string();
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{"--write", file, "はい"}, "the text goes after --"},
      {{"--write", file}, "read the text after --"},
      {{"--write", file, "--", "a", "b"}, "one argument after --"},
      {{"--speak", "--write", file, "--", "a"}, "do not go together"},
      {{"--speak", "--port", "0", "--", "a"}, "--port is for the server"},
      {{"--speed", "1.0"}, "go with --speak or --write"},
      {{"--", "a"}, "only with --speak or --write"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << ": " << r.said;
    EXPECT_NE(r.said.find(c.said), std::string::npos) << r.said;
  }
  EXPECT_FALSE(fs::exists(file));
}

// --- --speak -----------------------------------------------------------------------------------

TEST_F(VoiceEngineCommandLine, SpeakPlaysThroughTheFirstPlayerOfTheOrder) {
  // aplay comes first in PATH, but paplay is preferred to it.
  add_player(root_ / "bin1", "aplay");
  add_player(root_ / "bin2", "paplay");
  const std::string path = (root_ / "bin1").string() + ":" + (root_ / "bin2").string();
  const Result r = run({"--speak", "--style", "11", "--speed", "1.2", "--", kSentence}, path);
  ASSERT_EQ(r.status, 0) << r.said;
  const std::string log = slurp(root_ / "player.log");
  EXPECT_TRUE(log.starts_with((root_ / "bin2" / "paplay").string() + " ")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  // The very speech --write makes of the same request.
  const fs::path written = root_ / "files" / "written.wav";
  ASSERT_EQ(
      run({"--write", written.string(), "--style", "11", "--speed", "1.2", "--", kSentence}).status,
      0);
  EXPECT_EQ(slurp(root_ / "files" / "played.wav"), slurp(written));
  EXPECT_TRUE(tmp_is_empty());

  // aplay, the last choice, is told to be quiet.
  fs::remove(root_ / "player.log");
  const Result quiet = run({"--speak", "--", "はい"}, (root_ / "bin1").string());
  ASSERT_EQ(quiet.status, 0) << quiet.said;
  EXPECT_TRUE(slurp(root_ / "player.log").starts_with((root_ / "bin1" / "aplay").string() + " -q "))
      << slurp(root_ / "player.log");
}

TEST_F(VoiceEngineCommandLine, SpeakWithoutAWorkingPlayerFailsClearly) {
  const Result none = run({"--speak", "--", "はい"}, (root_ / "bin").string());
  EXPECT_EQ(none.status, 1);
  for (const char* package : {"pipewire-bin", "pulseaudio-utils", "alsa-utils"}) {
    EXPECT_NE(none.said.find(package), std::string::npos) << none.said;
  }

  add_player(root_ / "bin", "pw-play", "exit 3");
  const Result broken = run({"--speak", "--", "はい"}, (root_ / "bin").string());
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.said.find("pw-play failed with status 3"), std::string::npos) << broken.said;
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(VoiceEngineCommandLine, SigtermWhilePlayingEndsThePlayerAndCleansUp) {
  const fs::path started = root_ / "files" / "player-started";
  add_player(root_ / "bin", "paplay", ": > '" + started.string() + "'; exec /bin/sleep 60");
  const pid_t pid = start_engine({"--speak", "--", kSentence}, env((root_ / "bin").string()),
                                 root_ / "stdout", root_ / "stderr");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }, 60)) << slurp(root_ / "stderr");
  EXPECT_FALSE(running_in_group(pid).empty()) << "the player runs in the engine's group";
  const auto sent = Clock::now();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 10), 128 + SIGTERM) << slurp(root_ / "stderr");
  std::printf("[ measure  ] SIGTERM to exit while playing: %.3f s\n",
              std::chrono::duration<double>(Clock::now() - sent).count());
  EXPECT_TRUE(eventually([&] { return running_in_group(pid).empty(); }, 10));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(VoiceEngineCommandLine, SigintWhileSynthesisingEndsOpenJtalkAndCleansUp) {
  add_player(root_ / "bin", "paplay");
  std::string text;
  // About nine runs of Open JTalk, each taking seconds: left to run, they would far outlast the
  // bound below.
  for (int i = 0; i < 100; ++i) text += kSentence;
  const pid_t pid = start_engine({"--speak", "--", text}, env((root_ / "bin").string()),
                                 root_ / "stdout", root_ / "stderr");
  ASSERT_GT(pid, 0);
  // Once an Open JTalk run is under way.
  ASSERT_TRUE(eventually([&] { return running_in_group(pid).size() > 1; }, 30));
  const auto sent = Clock::now();
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid, 5), 128 + SIGINT) << slurp(root_ / "stderr");
  std::printf("[ measure  ] SIGINT to exit while synthesising: %.3f s\n",
              std::chrono::duration<double>(Clock::now() - sent).count());
  EXPECT_TRUE(eventually([&] { return running_in_group(pid).empty(); }, 10));
  EXPECT_TRUE(tmp_is_empty());
  EXPECT_FALSE(fs::exists(root_ / "player.log")) << "the player was started";
}

}  // namespace
}  // namespace pebblet::voice_engine
