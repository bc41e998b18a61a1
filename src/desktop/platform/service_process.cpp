#include "platform/service_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "core/fd.hpp"
#include "core/private_dirs.hpp"
#include "platform/spawn.hpp"

extern char** environ;

namespace pebblet {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> own_executable() {
#if defined(__APPLE__)
  char buffer[4096];
  std::uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) return std::nullopt;
  std::error_code ec;
  auto real = fs::canonical(buffer, ec);
  if (ec) return std::nullopt;
  return real;
#else
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
#endif
}

// Waits up to `limit` for the child to end; its wait status when it has.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // Not our child (any more): nothing to wait for.
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

fs::path companion_program(std::string_view name) {
  if (auto exe = own_executable()) {
    const fs::path beside = exe->parent_path() / name;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return fs::path(name);
}

Result<ServiceProcess> ServiceProcess::start(const ServiceLaunch& launch) {
  if (launch.argv.empty()) return fail(QuilloError::plain("no program to start"));
  // The logs sit in the user's cache folder, private to the user.
  if (const int err = create_private_dirs(launch.log_file.parent_path()); err != 0) {
    return fail(QuilloError::from_errno(err));
  }
  Fd log(::open(launch.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (log.get() < 0) return fail(QuilloError::from_errno(errno));

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail(QuilloError::from_errno(errno));
  }
  Fd ours(ends[0]);
  Fd theirs(ends[1]);
  // dup2 onto the same number would keep close-on-exec set, and the child would lose its end.
  int child_end = theirs.get();
  std::optional<Fd> moved;
  if (child_end == launch.control_fd) {
    moved.emplace(::fcntl(child_end, F_DUPFD_CLOEXEC, launch.control_fd + 1));
    if (moved->get() < 0) return fail(QuilloError::from_errno(errno));
    child_end = moved->get();
  }

  spawn_detail::SpawnActions actions;
  spawn_detail::SpawnAttributes attributes;
  if (!actions.ok()) return fail(QuilloError::from_errno(ENOMEM));
  if (int rc = attributes.reset_signals(); rc != 0) return fail(QuilloError::from_errno(rc));
  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), log.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), log.get(), 2);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), child_end, launch.control_fd);
  if (rc != 0) return fail(QuilloError::from_errno(rc));

  std::vector<char*> args;
  for (const auto& arg : launch.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  rc = posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
  if (rc != 0) return fail(QuilloError::from_errno(rc));
  // The child has its own copy of its end; ours stays with the process object.
  return ServiceProcess(pid, ours.release());
}

ServiceProcess::ServiceProcess(ServiceProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      control_(std::exchange(other.control_, -1)),
      exit_status_(std::exchange(other.exit_status_, std::nullopt)),
      pending_(std::move(other.pending_)) {}

ServiceProcess::~ServiceProcess() {
  stop();
}

void ServiceProcess::close_control() {
  if (control_ >= 0) ::close(control_);
  control_ = -1;
}

Status ServiceProcess::write(std::string_view text) {
  while (!text.empty()) {
    if (control_ < 0) return fail(QuilloError::plain("the program has been stopped"));
    const ssize_t sent = ::send(control_, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(QuilloError::from_errno(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<std::string> ServiceProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (control_ < 0) return fail(QuilloError::plain("the program has been stopped"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(QuilloError::plain("it did not get ready in time"));
    pollfd p{control_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(QuilloError::from_errno(errno));
    if (n == 0) continue;
    char buffer[512];
    const ssize_t got = ::recv(control_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail(QuilloError::plain("it stopped before it was ready"));
    // A line longer than this is no ready line; keep the memory bounded.
    if (pending_.size() > 4096) return fail(QuilloError::plain("it said something unexpected"));
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

bool ServiceProcess::running() {
  if (pid_ < 0 || exit_status_) return false;
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  exit_status_ = r == pid_ ? status : -1;
  return false;
}

std::optional<int> ServiceProcess::stop(std::chrono::milliseconds grace) {
  close_control();
  if (pid_ < 0) return std::nullopt;
  const pid_t pid = std::exchange(pid_, -1);
  if (exit_status_) return exit_status_;
  if (auto status = reap_within(pid, grace)) return exit_status_ = *status;
  ::kill(pid, SIGTERM);
  if (auto status = reap_within(pid, std::chrono::seconds(2))) return exit_status_ = *status;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_status_ = status;
}

}  // namespace pebblet
