#pragma once

// Small HTTP helpers for the proxy's tests: a libcurl client that also records when each piece of
// a streamed answer arrived, and raw sockets for requests no well-behaved client would send.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace pebblet::proxy::test {

struct HttpAnswer {
  long status = 0;  // 0: no answer (the transfer failed)
  std::string content_type;
  std::string body;
  std::vector<std::string> headers;  // raw header lines
  // When each piece of the body arrived, and the piece.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> pieces;

  bool has_header(const std::string& prefix) const {
    for (const auto& h : headers) {
      if (h.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

struct HttpCall {
  std::string method = "POST";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string user;                  // Basic credentials when user is not empty
  std::string password;
  long timeout_ms = 10000;
  // The loopback address the call comes from (any of 127.0.0.0/8), so that a test can play
  // several clients; empty: the system's choice.
  std::string source;
};

inline HttpAnswer http(const HttpCall& call) {
  HttpAnswer answer;
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (call.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_slist* h = curl_slist_append(nullptr, "Expect:");
  for (const auto& line : call.headers) h = curl_slist_append(h, line.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  if (!call.user.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, call.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, call.password.c_str());
  }
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  const std::string source = "host!" + call.source;
  if (!call.source.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, source.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      e, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
        auto* a = static_cast<HttpAnswer*>(user);
        a->body.append(data, size * n);
        a->pieces.emplace_back(std::chrono::steady_clock::now(), std::string(data, size * n));
        return size * n;
      });
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(
      e, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
        std::string line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) static_cast<HttpAnswer*>(user)->headers.push_back(line);
        return size * n;
      });
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &answer);
  if (curl_easy_perform(e) == CURLE_OK) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
    char* type = nullptr;
    curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) answer.content_type = type;
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  return answer;
}

// The answer's body as JSON; a discarded value when it is not JSON.
inline nlohmann::json json_of(const HttpAnswer& a) {
  return nlohmann::json::parse(a.body, nullptr, false);
}

// A plain TCP connection to 127.0.0.1:port, from the loopback address `source` when given; -1
// when it cannot connect.
inline int connect_to(int port, const char* source = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A test must fail, not hang, when the proxy stops reading.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes or `limit` passes; returns what arrived and whether it closed.
inline std::pair<std::string, bool> read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {got, false};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {got, true};
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// A socket listening on 127.0.0.1 at a port the system picks (put in `port`), for stand-in
// servers; -1 when none can be made.
inline int listen_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Reads one HTTP request from `fd` (its head, then as many bytes of body as its Content-Length
// says), for stand-in servers; what arrived when the peer closes or fails first.
inline std::string read_request(int fd) {
  std::string in;
  char buf[4096];
  std::size_t want = std::string::npos;
  while (want == std::string::npos || in.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    const auto end = in.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      std::string lower = in.substr(0, end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto cl = lower.find("content-length:");
      want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
    }
  }
  return in;
}

}  // namespace pebblet::proxy::test
