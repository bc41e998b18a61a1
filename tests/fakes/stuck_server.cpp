#include "stuck_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pebblet::testing {

namespace {

using Clock = std::chrono::steady_clock;

// What TricklingServer sends: the head at once, then the body byte by byte. (libcurl's idle limit
// counts body bytes only.)
constexpr std::string_view kAnswerHead = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n";
constexpr std::string_view kAnswerBody = "a trickled answer...";
static_assert(kAnswerBody.size() == 20);

// A TCP socket on 127.0.0.1 at a port of the system's choosing; `backlog` is the length of its
// queue of connections waiting to be accepted.
int listen_on_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("stuck server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("stuck server: cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

std::string loopback_url(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace

// Serves StuckServer and TricklingServer on one thread: accepts, reads and throws away what
// arrives, and, when trickling, sends the answer one byte per interval.
class SocketLoop {
 public:
  explicit SocketLoop(std::optional<std::chrono::milliseconds> trickle) : trickle_(trickle) {
    listener_ = listen_on_loopback(SOMAXCONN, port_);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      ::close(listener_);
      throw std::runtime_error("stuck server: eventfd failed");
    }
    thread_ = std::thread([this] { run(); });
  }

  ~SocketLoop() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    for (const auto& client : clients_) ::close(client.fd);
    ::close(wake_);
    ::close(listener_);
  }

  int port() const { return port_; }
  std::size_t accepted() const { return accepted_; }

 private:
  struct Client {
    int fd = -1;
    std::string head = {};  // the request so far, until its headers are complete
    bool answering = false;
    std::size_t sent = 0;
    Clock::time_point next_byte{};
  };

  void run() {
    for (;;) {
      std::vector<pollfd> polled{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& client : clients_) polled.push_back({client.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), wait_ms()) < 0 && errno != EINTR) return;
      if (polled[0].revents != 0) return;
      if (polled[1].revents & POLLIN) accept_one();
      // Clients accepted just now were not polled; they are read on the next round.
      for (std::size_t i = 0; i + 2 < polled.size(); ++i) {
        if (polled[i + 2].revents != 0) read_from(clients_[i]);
      }
      std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
      if (trickle_) send_due_bytes();
    }
  }

  // Until the next byte is due; forever when nothing is being sent.
  int wait_ms() const {
    if (!trickle_) return -1;
    std::optional<Clock::time_point> soonest;
    for (const auto& client : clients_) {
      if (client.answering && (!soonest || client.next_byte < *soonest)) {
        soonest = client.next_byte;
      }
    }
    if (!soonest) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*soonest - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0) + 1);
  }

  void accept_one() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_.push_back(Client{.fd = fd});
    ++accepted_;
  }

  void read_from(Client& client) {
    char buffer[4096];
    const ssize_t got = ::read(client.fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {  // closed by the client
      ::close(client.fd);
      client.fd = -1;
      return;
    }
    if (!trickle_ || client.answering) return;
    client.head.append(buffer, static_cast<std::size_t>(got));
    if (client.head.find("\r\n\r\n") != std::string::npos) {
      // The head is short enough to always fit the socket's buffer in one go.
      if (::send(client.fd, kAnswerHead.data(), kAnswerHead.size(), MSG_NOSIGNAL) < 0) return;
      client.answering = true;
      client.sent = 0;
      client.next_byte = Clock::now() + *trickle_;
    }
  }

  void send_due_bytes() {
    const auto now = Clock::now();
    for (auto& client : clients_) {
      if (!client.answering || client.next_byte > now) continue;
      if (::send(client.fd, kAnswerBody.data() + client.sent, 1, MSG_NOSIGNAL) == 1) ++client.sent;
      client.next_byte = now + *trickle_;
      if (client.sent == kAnswerBody.size()) {  // ready for the next request on this connection
        client.answering = false;
        client.head.clear();
      }
    }
  }

  std::optional<std::chrono::milliseconds> trickle_;
  int listener_ = -1;
  int port_ = 0;
  int wake_ = -1;
  std::vector<Client> clients_;  // the loop's thread only
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

StuckServer::StuckServer() : loop_(std::make_unique<SocketLoop>(std::nullopt)) {}
StuckServer::~StuckServer() = default;
std::string StuckServer::base_url() const {
  return loopback_url(loop_->port());
}
std::size_t StuckServer::connections() const {
  return loop_->accepted();
}

TricklingServer::TricklingServer(std::chrono::milliseconds interval)
    : loop_(std::make_unique<SocketLoop>(interval)) {}
TricklingServer::~TricklingServer() = default;
std::string TricklingServer::base_url() const {
  return loopback_url(loop_->port());
}

UnacceptedServer::UnacceptedServer() {
  // With a backlog of 0 Linux queues one connection; it is never accepted. From then on each new
  // SYN is dropped, and the client keeps resending it until its own time limit.
  listener_ = listen_on_loopback(0, port_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd connecting{fd, POLLOUT, 0};
    // Not connected within this time: its SYN was dropped, the queue is full.
    if (::poll(&connecting, 1, 300) == 0) return;
  }
  for (const int fd : fillers_) ::close(fd);
  ::close(listener_);
  throw std::runtime_error("unaccepted server: connections are still being completed");
}

UnacceptedServer::~UnacceptedServer() {
  for (const int fd : fillers_) ::close(fd);
  ::close(listener_);
}

std::string UnacceptedServer::base_url() const {
  return loopback_url(port_);
}

}  // namespace pebblet::testing
