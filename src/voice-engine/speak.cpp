#include "voice-engine/speak.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/fd.hpp"
#include "voice-engine/process.hpp"

namespace pebblet::voice_engine {

namespace {

std::atomic<int> g_stop_signal{0};

std::string errno_text(int err) {
  return std::strerror(err);
}

// Removes a file when it goes out of scope, unless kept.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(std::string path) : path_(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace

Expected<void, std::string> stop_on_signal() {
  // A process already leading its group (a shell's job, a session leader) stays as it is.
  if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) {
    return Unexpected{"cannot make a process group of our own: " + errno_text(errno)};
  }
  sigset_t stops;
  ::sigemptyset(&stops);
  ::sigaddset(&stops, SIGTERM);
  ::sigaddset(&stops, SIGINT);
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr); rc != 0) {
    return Unexpected{"cannot block SIGTERM and SIGINT: " + errno_text(rc)};
  }
  try {
    std::thread([stops] {
      int sig = 0;
      while (::sigwait(&stops, &sig) != 0) {
      }
      g_stop_signal.store(sig);
      // Our own copy of these signals stays blocked and pending; the children were started with
      // the default actions and end.
      for (;;) {
        ::kill(0, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Unexpected{std::string("cannot start the signal watcher: ") + e.what()};
  }
  return {};
}

int stop_signal() {
  return g_stop_signal.load();
}

std::optional<Player> find_player(const char* path_variable) {
  // execvp's own choice when PATH is unset.
  const std::string_view path = path_variable != nullptr ? path_variable : "/bin:/usr/bin";
  const Player candidates[] = {{"pw-play", {}}, {"paplay", {}}, {"aplay", {"-q"}}};
  for (const Player& candidate : candidates) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view folder = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      // An empty or relative entry would depend on the current folder.
      if (folder.empty() || folder.front() != '/') continue;
      const std::filesystem::path program = std::filesystem::path(folder) / candidate.program;
      std::error_code ec;
      if (std::filesystem::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0) {
        return Player{program, candidate.options};
      }
    }
  }
  return std::nullopt;
}

Expected<void, std::string> play_wav(const Player& player, std::string_view wav) {
  auto dir = TempDir::make();
  if (!dir) return Unexpected{dir.error()};
  const auto file = dir->path() / "speech.wav";
  if (!write_new_file(file, wav)) {
    return Unexpected{"cannot write the speech to " + file.string() + ": " + errno_text(errno)};
  }
  std::vector<std::string> args = {player.program.string()};
  args.insert(args.end(), player.options.begin(), player.options.end());
  args.push_back(file.string());
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  const auto pid = spawn_process(args, actions);
  if (!pid) return Unexpected{pid.error()};
  const auto waited = wait_for_child(*pid, std::nullopt);
  if (!waited) return Unexpected{waited.error()};
  const int status = **waited;
  const std::string name = player.program.filename().string();
  if (WIFSIGNALED(status)) {
    return Unexpected{name + " was ended by signal " + std::to_string(WTERMSIG(status))};
  }
  if (WEXITSTATUS(status) != 0) {
    return Unexpected{name + " failed with status " + std::to_string(WEXITSTATUS(status))};
  }
  return {};
}

Expected<void, std::string> write_file_whole(const std::filesystem::path& file,
                                             std::string_view bytes) {
  if (!file.has_filename()) return Unexpected{file.string() + " names a folder, not a file"};
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  auto failed = [&file](int err) -> Expected<void, std::string> {
    return Unexpected{"cannot write " + file.string() + ": " + errno_text(err)};
  };
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  RemoveUnlessKept remove_temp(temp);
  // mkostemp makes the file private; the file asked for gets the mode any new file would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd.get(), 0666 & ~mask) != 0) return failed(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // On the disk before it takes the name, so that a crash leaves the old file or the whole new
  // one.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return failed(errno);
  if (stop_signal() != 0) return Unexpected{std::string("stopped by a signal")};
  if (::rename(temp.c_str(), file.c_str()) != 0) return failed(errno);
  remove_temp.keep();
  return {};
}

}  // namespace pebblet::voice_engine
