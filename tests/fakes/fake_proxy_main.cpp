// A stand-in chat proxy for benchmarks: answers chat completions and account validation at once,
// prints its base URL as one line on standard output and serves until standard input closes or
// SIGTERM (or SIGINT) arrives.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "fake_server.hpp"

int main() {
  // The signals are taken synchronously below, so they must not kill the process first.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // inherited by the server's threads

  pebblet::testing::FakeServer server;
  server.reply(
      "/v1/chat/completions",
      {200, R"({"choices":[{"message":{"role":"assistant","content":"はい、なのだ。"}}]})"});
  server.reply("/auth/validate", {200, R"({"ok":true,"accountId":"bench"})"});
  std::cout << server.base_url() << std::endl;

  // A signalfd would be tidier, but polling stdin every 100 ms and checking for a pending
  // signal keeps this to plain POSIX.
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 100) > 0) {
      char buf[256];
      if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;  // closed (or broken)
    }
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT)) break;
  }
  return 0;
}
