#pragma once

// The pebblet-proxy program as the tests run it: started with none of the proxy settings of
// whoever runs the tests, its standard output read line by line, its exit awaited with a bound.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/settings.hpp"

namespace pebblet::proxy::test {

// A started pebblet-proxy.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

struct SpawnOptions {
  int control = -1;              // becomes the child's fd 3 when >= 0
  std::filesystem::path err;     // its standard error (made or emptied); /dev/null when empty
  std::vector<std::string> env;  // "NAME=value" added to the environment
};

// Starts pebblet-proxy with `args`, its standard output a pipe. Of this process's environment it
// gets all but the proxy's own settings, then `options.env`. {} when it cannot be started.
inline Child spawn_proxy(const std::vector<std::string>& args, const SpawnOptions& options = {}) {
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::string program = PEBBLET_PROXY_PROGRAM;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    bool ours = false;
    for (const auto& info : setting_infos()) ours = ours || info.name == name;
    if (!ours) env_strings.emplace_back(entry);
  }
  env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string err = options.err.empty() ? "/dev/null" : options.err.string();
  const int err_flags = options.err.empty() ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC;

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {};
  }
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    if (options.control >= 0) ::dup2(options.control, 3);
    const int err_fd = ::open(err.c_str(), err_flags, 0600);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  return {pid, pipefd[0]};
}

// The next line on `fd` with its '\n'; what came so far when `limit` passes or the file ends.
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > end || ::poll(&p, 1, 100) < 0) break;
    if (p.revents == 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

// The child's exit code (128 + the signal when a signal ended it); -1 when it is still running
// after `limit` (it is then killed).
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Waits until `ready` holds, for at most `limit`.
template <typename Pred>
bool eventually(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pebblet::proxy::test
