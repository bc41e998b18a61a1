#include "stream_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace pebblet::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Reads one request's head and its Content-Length body from `fd`; nullopt when the client went
// away or took longer than `patience` in all.
std::optional<RecordedRequest> read_request(int fd, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  std::string data;
  std::optional<std::size_t> head_end;
  std::size_t body_length = 0;
  RecordedRequest r;
  for (;;) {
    if (head_end && data.size() >= *head_end + body_length) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[16384];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
    if (head_end) continue;
    const auto blank = data.find("\r\n\r\n");
    if (blank == std::string::npos) continue;
    head_end = blank + 4;
    const std::string head = data.substr(0, blank);
    std::size_t at = head.find("\r\n");
    const std::string request_line = head.substr(0, at);
    const auto space = request_line.find(' ');
    const auto space2 = request_line.find(' ', space + 1);
    r.method = request_line.substr(0, space);
    r.target = request_line.substr(space + 1, space2 - space - 1);
    const auto question = r.target.find('?');
    r.path = r.target.substr(0, question);
    if (question != std::string::npos) r.query = r.target.substr(question + 1);
    while (at != std::string::npos) {
      const std::size_t from = at + 2;
      at = head.find("\r\n", from);
      const std::string line = head.substr(from, at == std::string::npos ? at : at - from);
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lower(line.substr(0, colon));
      std::string value(trimmed(std::string_view(line).substr(colon + 1)));
      if (name == "content-length") body_length = std::stoul(value);
      r.headers.emplace_back(std::move(name), std::move(value));
    }
    std::stable_sort(r.headers.begin(), r.headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  r.body = data.substr(*head_end, body_length);
  return r;
}

}  // namespace

StreamExchange::StreamExchange(int fd, RecordedRequest request)
    : fd_(fd), request_(std::move(request)) {}

StreamExchange::~StreamExchange() {
  drop();
}

bool StreamExchange::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool StreamExchange::start(int status, std::string_view content_type) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  head += "Content-Type: " + std::string(content_type) + "\r\n";
  head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  return write_all(head);
}

bool StreamExchange::send(std::string_view bytes) {
  if (bytes.empty()) return fd_ >= 0;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return write_all(std::string(size) + std::string(bytes) + "\r\n");
}

bool StreamExchange::end() {
  const bool sent = write_all("0\r\n\r\n");
  drop();
  return sent;
}

bool StreamExchange::answer(int status, std::string_view content_type, std::string_view body) {
  std::string whole = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  whole += "Content-Type: " + std::string(content_type) + "\r\n";
  whole += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  whole += body;
  const bool sent = write_all(whole);
  drop();
  return sent;
}

void StreamExchange::drop() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

bool StreamExchange::wait_for_close(std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd polled{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&polled, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;  // end of stream, or reset
  }
  return false;  // closed by this side, not the client
}

struct StreamServer::Impl {
  int listener = -1;
  int port = 0;
  int wake = -1;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::unique_ptr<StreamExchange>> waiting;

  void run() {
    for (;;) {
      pollfd polled[] = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
      if (::poll(polled, 2, -1) < 0 && errno != EINTR) return;
      if (polled[0].revents != 0) return;
      if ((polled[1].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto request = read_request(fd, std::chrono::seconds(10));
      if (!request) {
        ::close(fd);
        continue;
      }
      std::lock_guard lock(mutex);
      waiting.push_back(std::make_unique<StreamExchange>(fd, std::move(*request)));
      arrived.notify_all();
    }
  }
};

StreamServer::StreamServer() : impl_(std::make_unique<Impl>()) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("stream server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("stream server: cannot listen on 127.0.0.1");
  }
  impl_->listener = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake < 0) {
    ::close(fd);
    throw std::runtime_error("stream server: eventfd failed");
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

StreamServer::~StreamServer() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
  impl_->thread.join();
  impl_->waiting.clear();
  ::close(impl_->wake);
  ::close(impl_->listener);
}

std::string StreamServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::unique_ptr<StreamExchange> StreamServer::next(std::chrono::milliseconds patience) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->arrived.wait_for(lock, patience, [&] { return !impl_->waiting.empty(); })) {
    return nullptr;
  }
  auto exchange = std::move(impl_->waiting.front());
  impl_->waiting.pop_front();
  return exchange;
}

}  // namespace pebblet::testing
