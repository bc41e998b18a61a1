#include "platform/speech_process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/service_process.hpp"
#include "platform/spawn.hpp"
#include "platform/speech.hpp"

extern char** environ;

namespace pebblet {

namespace speech_detail {

namespace {

Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(QuilloError::from_errno(errno));
  }
  return status;
}

}  // namespace

Result<pid_t> start_program(const std::vector<std::string>& argv) {
  for (const auto& arg : argv) {
    // An argument vector cannot carry NUL: the program would silently get a shortened text.
    if (arg.find('\0') != std::string::npos) {
      return fail(QuilloError::io("text contains a NUL character, which no program accepts"));
    }
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  spawn_detail::SpawnAttributes attributes;
  if (int rc = attributes.reset_signals(); rc != 0) return fail(QuilloError::from_errno(rc));
  pid_t pid = 0;
  // posix_spawnp reports a program that cannot be found or executed through its return value.
  const int rc = posix_spawnp(&pid, args[0], nullptr, attributes.get(), args.data(), environ);
  if (rc != 0) return fail(QuilloError::from_errno(rc));
  return pid;
}

Result<bool> run_program(const std::vector<std::string>& argv) {
  auto pid = start_program(argv);
  if (!pid) return fail(std::move(pid).error());
  auto status = wait_for(*pid);
  if (!status) return fail(std::move(status).error());
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace speech_detail

void stop_speech_process(pid_t pid) {
  int status = 0;
  // Until we reap it, a finished child stays a zombie and its pid cannot be reused; so asking
  // first tells a finished child (reap only) from a running one (signal, then reap).
  pid_t first = 0;
  do {
    first = waitpid(pid, &status, WNOHANG);
  } while (first < 0 && errno == EINTR);
  if (first != 0) return;
  kill(pid, SIGTERM);
  // The main thread waits here, so a program that ignores SIGTERM gets SIGKILL after a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

const SpeechProgram& system_speech() {
#ifdef __APPLE__
  static const auto program = make_say_speech();
#else
  static const auto program = make_open_jtalk_speech(companion_program("pebblet-voice"));
#endif
  return *program;
}

}  // namespace pebblet
