#pragma once

// The engine's HTTP server: libsoup on a GLib main loop, on loopback or a Unix socket only.
// Requests are read and answered on the loop; each synthesis (its body's parsing included) runs on
// a small pool of workers, so a slow client never holds a worker and one long text does not hold
// up the others.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "build_settings.hpp"
#include "core/expected.hpp"
#include "voice-engine/synthesizer.hpp"

namespace pebblet::voice_engine {

struct ServerOptions {
  int port = build::kVoiceEnginePort;  // 0 picks a free port
  // A Unix socket to listen on instead of the port (see core/unix_socket.hpp); empty: TCP.
  std::filesystem::path socket;
  std::size_t workers = 4;       // syntheses running at once
  std::size_t max_waiting = 64;  // syntheses queued beyond those; more are refused with 503
  // Every admitted synthesis is answered within this time from its admission: one still waiting
  // for a worker then gets 503, a running one is stopped and gets 504. A client asking for
  // speech gives up after a minute without an answer byte, so work past that is wasted.
  std::chrono::milliseconds request_limit{60000};
  // A request (or an idle kept-alive connection) must arrive whole within this time, or its
  // connection is closed.
  std::chrono::milliseconds read_timeout{30000};
  // One end of a socketpair whose other end the process that started the engine holds, or -1:
  // run() returns once this end reads end-of-file or its peer hangs up (that process closed its
  // end or died). What the peer sends is read and dropped. Only sockets are supported.
  int control_fd = -1;
};

class VoiceServer {
 public:
  VoiceServer(const Synthesizer& synthesizer, ServerOptions options);
  ~VoiceServer();
  VoiceServer(const VoiceServer&) = delete;
  VoiceServer& operator=(const VoiceServer&) = delete;

  // Listens on 127.0.0.1 (the port actually bound) or on the Unix socket (0), or says why not.
  Expected<int, std::string> listen();
  // Serves until SIGINT or SIGTERM, or until the control socket closes. Syntheses still queued
  // are dropped; running ones are waited for when the server is destroyed.
  void run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pebblet::voice_engine
