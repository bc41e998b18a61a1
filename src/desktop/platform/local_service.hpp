#pragma once

// A service of this system that the desktop runs on this machine for this user alone when the
// address in force is its own address: the built-in speech engine (pebblet-voice) and the local
// account and chat proxy (pebblet-proxy). It listens on a Unix socket in the user's private
// runtime folder, never on a TCP port that every user and program of the machine could reach or
// take first; the HTTP client sends the requests for its address there (HttpClient's routes).
// Started on first need, kept while the host runs, started again if it died, and stopped with
// the host; a service already answering on the socket (another window of the same user) is used
// as it is. Any other address is left to the user: nothing is started for it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/service_process.hpp"

namespace pebblet {

struct LocalServiceSettings {
  std::string name;                // for messages: "the built-in voice engine"
  std::vector<std::string> argv;   // the program and its options, without --socket and the
                                   // control socket's
  std::string url;                 // the address that names it: "http://proxy.pebblet.localhost"
  std::filesystem::path socket;    // where it listens; its folder is made private (0700)
  std::filesystem::path log_file;  // its output, emptied at each start
  // When set, the program is also given `--control-settings` and, right after it started, the
  // line this returns (a JSON object ending in "\n") on its control socket: settings and secrets
  // that must not appear in its argument list or environment. Called at every start, so it hands
  // over what is in force at that moment; a failure stops the start with its error.
  std::function<Result<std::string>()> handshake = {};
  // A start that has not said it is ready within this time has failed.
  std::chrono::milliseconds ready_limit{15000};
};

class LocalService {
 public:
  // The program is started as `argv... --socket SOCKET --control-fd 3`: it says it is ready on
  // the control socket and stops when that closes (see ServiceProcess).
  explicit LocalService(LocalServiceSettings settings);
  // Stops the service this object started, if it is running.
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // The address that names it, without trailing slashes.
  std::string url() const;
  const std::filesystem::path& socket_path() const { return settings_.socket; }
  // True when `base_url` is that address (trailing slashes aside).
  bool serves(std::string_view base_url) const;

  // Makes sure the service answers on its socket: the one started earlier if it still runs, else
  // any server already listening there (another Pebblet of the same user), else a new one, waited
  // for until it says it is ready. Blocking; calls from several threads start one. Fails with
  // "NAME did not start: WHY (log: PATH)", WHY saying so when the socket's folder is not the
  // user's own private folder or the socket path is too long for a Unix socket.
  Status ensure_running();

  // The settings handed over at the start have changed: the service this object started is
  // stopped and started again at the next ensure_running(), not here, so the caller (the page's
  // thread saving the settings) never waits for it.
  void restart_before_next_use();

  // The service this object started and that still runs.
  std::optional<pid_t> running_pid();

  // Stops the service this object started; the wait status of its end, if there was one.
  std::optional<int> stop();

 private:
  Status start_locked();

  LocalServiceSettings settings_;
  std::mutex mutex_;
  std::optional<ServiceProcess> child_;
  bool restart_ = false;
};

}  // namespace pebblet
