/*
 * Helpers for running an external program: a private temporary folder that removes itself, a file
 * written only if new, starting a program with posix_spawn, and waiting for it with an optional
 * time limit. spawn_process resets every signal to its default and clears the signal mask in the
 * child, so signal settings of the engine do not carry over into it. wait_for_child either blocks
 * until the child ends or waits up to a limit, woken by a pidfd where the kernel offers one and
 * checking every 5 ms otherwise; on a timeout the child keeps running, for the caller to kill and
 * reap.
 */
#include "voice-engine/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/fd.hpp"

extern char** environ;

namespace pebblet::voice_engine {

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// Owns a posix_spawnattr_t from init to destroy; not copyable, so it is destroyed once.
class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The child's status once it has ended, without blocking: nullopt while it runs.
Expected<std::optional<int>, std::string> reap_if_ended(pid_t pid) {
  int status = 0;
  // 0 means still running, and EINTR retries; any other failure, such as ECHILD for a pid already
  // reaped, is an error.
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r == 0) return std::optional<int>();
    if (errno != EINTR) return Unexpected{"waiting for a child failed: " + errno_text(errno)};
  }
}

// A descriptor that becomes readable when the child ends (Linux 5.3 and later); -1 where the
// kernel has none.
int open_pidfd([[maybe_unused]] pid_t pid) {
#ifdef SYS_pidfd_open
  // A failing syscall, ENOSYS included, also returns -1, and the waiter then falls back to
  // polling.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

}  // namespace

// TMPDIR if set and non-empty, else /tmp; mkdtemp replaces the XXXXXX in place and creates the
// folder with mode 0700.
Expected<TempDir, std::string> TempDir::make() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pebblet-voice-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Unexpected{"cannot create a temporary folder: " + errno_text(errno)};
  }
  return TempDir(pattern);
}

// The moved-from object is left with an empty path, so only the new owner removes the folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Failures while removing are ignored, as a destructor cannot report them.
  std::filesystem::remove_all(path_, ignored);
}

bool write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL fails if the path exists; O_CLOEXEC keeps the descriptor out of spawned programs.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The result of close counts, since a write error can show up only there.
  return fd.close() == 0;
}

Expected<pid_t, std::string> spawn_process(const std::vector<std::string>& args,
                                           SpawnActions& actions) {
  if (args.empty()) return Unexpected{std::string("no program to start")};
  // posix_spawn takes char* arguments; a copy gives writable buffers without touching args, and
  // argv ends with the null the call needs.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttributes attr;
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // argv[0] is taken as a path, not looked up in PATH; posix_spawn returns the error number
  // instead of setting errno.
  if (const int rc = ::posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ);
      rc != 0) {
    return Unexpected{"cannot start " + args[0] + ": " + errno_text(rc)};
  }
  return pid;
}

Expected<std::optional<int>, std::string> wait_for_child(
    pid_t pid, std::optional<std::chrono::milliseconds> limit) {
  // No limit: block until the child ends, retrying on EINTR.
  if (!limit) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Unexpected{"waiting for a child failed: " + errno_text(errno)};
    }
    return std::optional<int>(status);
  }
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  // Rounded up to whole ms and kept at 0 or more, so 0.3 ms left still waits 1 ms.
  auto remaining_ms = [deadline] {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  };
  // Woken the moment the child ends where the kernel can tell us; otherwise polled, at an
  // interval small next to a synthesis run's few hundred milliseconds.
  const int pidfd = open_pidfd(pid);
  Fd owned(pidfd);
  for (;;) {
    // Checked before each wait, so a child that ended before the pidfd was opened, or between
    // waits, is seen at once.
    auto ended = reap_if_ended(pid);
    if (!ended || *ended) return ended;
    const int left = remaining_ms();
    // Time is up with the child still running; killing it is left to the caller.
    if (left == 0) return std::optional<int>();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      // A readable pidfd, a timeout and EINTR all lead back to reap_if_ended.
      if (::poll(&p, 1, left) < 0 && errno != EINTR) {
        return Unexpected{"waiting for a child failed: " + errno_text(errno)};
      }
    } else {
      // Sleeps the smaller of the time left and 5 ms: 3 ms left sleeps 3.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
    }
  }
}

}  // namespace pebblet::voice_engine
