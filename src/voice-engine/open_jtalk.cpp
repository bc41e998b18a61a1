#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "voice-engine/synthesizer.hpp"

extern char** environ;

namespace pebblet::voice_engine {

namespace {

// A folder of our own under the temporary directory, removed with everything in it.
class TempDir {
 public:
  static Expected<TempDir, std::string> make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pebblet-voice-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Unexpected{"cannot create a temporary folder: " + std::string(std::strerror(errno))};
    }
    return TempDir(pattern);
  }
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

bool write_file(const std::filesystem::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd.close() == 0;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// The first line of what the program said on standard error, for the error text.
std::string first_line(std::string text) {
  if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text.substr(0, 200);
}

}  // namespace

OpenJtalk::OpenJtalk(OpenJtalkPaths paths, std::chrono::milliseconds time_limit)
    : paths_(std::move(paths)), time_limit_(time_limit) {}

std::string OpenJtalk::check_installation() const {
  if (::access(paths_.program.c_str(), X_OK) != 0) {
    return "Open JTalk program not found at " + paths_.program.string();
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(paths_.dictionary, ec)) {
    return "Open JTalk dictionary not found at " + paths_.dictionary.string();
  }
  if (!std::filesystem::is_regular_file(paths_.voice, ec)) {
    return "HTS voice not found at " + paths_.voice.string();
  }
  return "";
}

Expected<Pcm, SynthesisError> OpenJtalk::synthesize(std::string_view line,
                                                    const JtalkSettings& settings) const {
  auto dir = TempDir::make();
  if (!dir) return Unexpected{SynthesisError{false, dir.error()}};
  const auto in = dir->path() / "in.txt";
  const auto out = dir->path() / "out.wav";
  const auto err = dir->path() / "stderr.txt";
  if (!write_file(in, std::string(line) + "\n")) {
    return Unexpected{SynthesisError{false, "cannot write the text file"}};
  }

  std::vector<std::string> args = {paths_.program.string(),
                                   "-x",
                                   paths_.dictionary.string(),
                                   "-m",
                                   paths_.voice.string(),
                                   "-ow",
                                   out.string(),
                                   "-p",
                                   std::to_string(settings.frame_period),
                                   "-fm",
                                   number(settings.half_tones),
                                   "-a",
                                   number(settings.all_pass),
                                   "-jf",
                                   number(settings.intonation),
                                   in.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
      rc != 0) {
    return Unexpected{
        SynthesisError{false, "cannot start open_jtalk: " + std::string(std::strerror(rc))}};
  }

  // Polled rather than waited for, so that a stuck run is noticed at its time limit; the poll
  // interval is small next to a run's few hundred milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + time_limit_;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      return Unexpected{SynthesisError{
          false, "waiting for open_jtalk failed: " + std::string(std::strerror(errno))}};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Unexpected{SynthesisError{
          true, "open_jtalk took longer than " + std::to_string(time_limit_.count()) + " ms"}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string said = first_line(read_file(err));
    return Unexpected{SynthesisError{
        false, WIFSIGNALED(status)
                   ? "open_jtalk was killed by signal " + std::to_string(WTERMSIG(status))
                   : "open_jtalk failed with status " + std::to_string(WEXITSTATUS(status)) +
                         (said.empty() ? "" : ": " + said)}};
  }
  auto pcm = parse_wav(read_file(out));
  if (!pcm)
    return Unexpected{SynthesisError{false, "open_jtalk wrote no usable WAV: " + pcm.error()}};
  return std::move(*pcm);
}

}  // namespace pebblet::voice_engine
