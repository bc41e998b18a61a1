#pragma once

// A helper program that runs beside this one for a while (the built-in speech engine): started
// with its output going to a log file and one end of a socket pair as its control channel, on
// which it says when it is ready. Closing our end is the helper's cue to stop; since the kernel
// closes it when this process ends in any way, a crash or a kill of ours never leaves the helper
// running. POSIX only, built on every platform.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace pebblet {

// A program installed beside the running executable, or the bare name (looked up in PATH) when
// there is none there.
std::filesystem::path companion_program(std::string_view name);

struct ServiceLaunch {
  std::vector<std::string> argv;   // argv[0]: a path, or a name looked up in PATH
  std::filesystem::path log_file;  // standard output and error; emptied at each start
  int control_fd = 3;              // where the child finds its end of the control socket
};

class ServiceProcess {
 public:
  // Starts the program; its standard input is /dev/null. Fails with the system's message when
  // the log file cannot be opened or the program cannot be started.
  static Result<ServiceProcess> start(const ServiceLaunch& launch);

  ServiceProcess(ServiceProcess&& other) noexcept;
  ServiceProcess& operator=(ServiceProcess&&) = delete;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  // stop() with the default grace.
  ~ServiceProcess();

  pid_t pid() const { return pid_; }

  // The next line the child writes on the control socket (without its line break), within
  // `limit`. Fails when the child closes its end first, which means it has stopped, or when the
  // time runs out.
  Result<std::string> read_line(std::chrono::milliseconds limit);

  // Writes `text` whole on the control socket (a socket buffer holds far more than the few lines
  // a start hands over, so this does not wait on the child). Fails with the system's message.
  Status write(std::string_view text);

  // False once the child has ended (it is then reaped).
  bool running();

  // Closes the control socket and waits up to `grace` for the child to leave by itself, then
  // sends SIGTERM and, two seconds later, SIGKILL. Returns the child's wait status (nothing when
  // it had already been reaped). Does nothing the second time.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  ServiceProcess(pid_t pid, int control) : pid_(pid), control_(control) {}
  void close_control();

  pid_t pid_ = -1;
  int control_ = -1;
  std::optional<int> exit_status_;
  std::string pending_;  // bytes read past the last line
};

}  // namespace pebblet
