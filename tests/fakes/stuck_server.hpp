#pragma once

// Stand-ins for a service that has stopped answering, for the HTTP client's time limits: servers
// on 127.0.0.1 that take a connection and then answer too slowly or not at all, and an address
// whose connections are never even accepted.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pebblet::testing {

class SocketLoop;

// Accepts every connection and reads whatever the client sends, but never answers.
class StuckServer {
 public:
  StuckServer();
  ~StuckServer();
  StuckServer(const StuckServer&) = delete;
  StuckServer& operator=(const StuckServer&) = delete;

  std::string base_url() const;     // "http://127.0.0.1:PORT"
  std::size_t connections() const;  // accepted so far

 private:
  std::unique_ptr<SocketLoop> loop_;
};

// Answers every request, once its headers are in, with the status line and headers of a "200 OK"
// at once, then its 20-byte body "a trickled answer..." one byte every `interval`.
class TricklingServer {
 public:
  explicit TricklingServer(std::chrono::milliseconds interval);
  ~TricklingServer();
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;

  std::string base_url() const;

 private:
  std::unique_ptr<SocketLoop> loop_;
};

// A listening socket whose queue of connections waiting to be accepted is full and never drained.
// Linux then drops every new connection's SYN, so connecting waits until the client gives up,
// unlike a closed port, which refuses at once.
class UnacceptedServer {
 public:
  UnacceptedServer();  // throws when the queue cannot be seen to be full
  ~UnacceptedServer();
  UnacceptedServer(const UnacceptedServer&) = delete;
  UnacceptedServer& operator=(const UnacceptedServer&) = delete;

  std::string base_url() const;

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;  // client sockets that fill the queue
};

}  // namespace pebblet::testing
