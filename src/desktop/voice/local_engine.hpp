#pragma once

// The built-in speech engine (pebblet-voice) as the desktop runs it: started when a reply is to
// be spoken at its address and nothing answers there, kept running while the host runs, and
// stopped with the host. Any other engine address is left to the user: nothing is started for it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/service_process.hpp"

namespace pebblet {

struct LocalEngineSettings {
  std::filesystem::path program;   // pebblet-voice
  int port = 0;                    // where it listens on 127.0.0.1
  std::filesystem::path log_file;  // its output, emptied at each start
  // A start that has not said it is ready within this time has failed.
  std::chrono::milliseconds ready_limit{15000};
};

class LocalVoiceEngine {
 public:
  explicit LocalVoiceEngine(LocalEngineSettings settings);
  // Stops the engine this object started, if it is running.
  ~LocalVoiceEngine();
  LocalVoiceEngine(const LocalVoiceEngine&) = delete;
  LocalVoiceEngine& operator=(const LocalVoiceEngine&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const;
  // True when `base_url` is that address (trailing slashes aside): the one the host starts the
  // engine for.
  bool serves(std::string_view base_url) const;

  // Makes sure an engine answers at url(): the one started earlier if it still runs, else any
  // program already listening there (the user's own pebblet-voice, another Pebblet's), else a
  // new one, waited for until it says it is ready. Blocking; calls from several threads start
  // one engine. Fails with "the built-in voice engine did not start: WHY (log: PATH)".
  Status ensure_running();

  // The engine this object started and that still runs.
  std::optional<pid_t> running_pid();

  // Stops the engine this object started; the wait status of its end, if there was one.
  std::optional<int> stop();

 private:
  Status start_locked();

  LocalEngineSettings settings_;
  std::mutex mutex_;
  std::optional<ServiceProcess> child_;
};

}  // namespace pebblet
