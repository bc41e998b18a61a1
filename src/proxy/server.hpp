#pragma once

// pebblet-proxy's HTTP server (libmicrohttpd): the five POST routes of the proxy interface and
// GET /healthz, with limits on what a client may send. Account work runs on a few worker threads
// and upstream calls on the relay's thread; the connection waits suspended meanwhile, so the
// server's own thread never blocks.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "proxy/errors.hpp"
#include "proxy/settings.hpp"

namespace pebblet::proxy {

// The account rules the server needs, as plain functions: main wires them to Accounts, tests to
// whatever they need. Each may block (password hashing, the database); they run on the workers.
struct AccountHooks {
  std::function<Expected<void, ProxyError>(std::string_view email)> request_code;
  std::function<Expected<std::string, ProxyError>(std::string_view email, std::string_view code,
                                                  std::string_view password)>
      verify;  // → the new account's id
  std::function<Expected<std::string, ProxyError>(std::string_view user,
                                                  std::string_view password)>
      authenticate;  // user: account id or e-mail address → account id
  std::function<Expected<void, ProxyError>(const std::string& account_id)> take_allowance;
};

struct ServerOptions {
  std::string listen = "127.0.0.1";  // an IPv4 or IPv6 address
  int port = 0;                      // 0 picks a free one
  // A socket already bound and listening (a Unix socket, see core/unix_socket.hpp) to serve on
  // instead of `listen` and `port`; the server takes it over and closes it when it stops. -1: none.
  int listen_socket = -1;
  ServerLimits limits;
  UpstreamSettings upstream;  // not configured: relayed routes answer 503
  // Account work. Password checks hold at most AccountRules::max_hashing_at_once +
  // max_hashing_waiting of these (2 + 4 by default); the rest stay free for /healthz and for
  // clients whose sign-in is remembered.
  std::size_t workers = 8;
  // Largest upstream answer kept whole (plain answers), and the most of a streamed answer waiting
  // for a slow client; beyond either the call is abandoned.
  std::size_t max_upstream_answer = 32 * 1024 * 1024;
  std::size_t max_stream_backlog = 8 * 1024 * 1024;
  std::FILE* log = stderr;  // one line per request; nullptr: none
  // What GET /healthz checks (that the database answers); may block, runs on the workers. Unset:
  // /healthz always answers 200.
  std::function<Expected<void, ProxyError>()> health;
};

class ProxyServer {
 public:
  ProxyServer(AccountHooks accounts, ServerOptions options);
  ~ProxyServer();  // stops when still running
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Starts listening and serving on the server's own threads; returns the port (0 when serving on
  // a listen_socket).
  Expected<int, std::string> start();
  // Answers what is in progress as best it can and stops. Safe to call twice.
  void stop();
  // Stops taking new connections at once (a new one is refused; a new request on a kept-alive
  // connection gets 503 and the connection closes), waits up to `grace` for the requests in
  // flight, streamed answers included, to finish, then stop(). False when the grace period ran
  // out with requests still in flight (they are cut by stop()).
  bool shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The JSON body of an error answer, and its status, as every route writes them.
struct ErrorAnswer {
  int status;
  std::string body;
};
ErrorAnswer error_answer(const ProxyError& error);

// The text of the 503 answer when no upstream is configured (Japanese and English).
extern const char* const kNoUpstreamMessage;

}  // namespace pebblet::proxy
