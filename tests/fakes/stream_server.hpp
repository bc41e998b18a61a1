#pragma once

// An HTTP server on 127.0.0.1 whose answers the test writes itself, a piece at a time, standing in
// for a service that streams (a chat endpoint answering with server-sent events). Unlike
// FakeServer, which answers from a handler all at once, it hands each request to the test, which
// then sends the head, the body's chunks when it likes (waiting on the client in between), an
// ending or a dropped connection, and can see the client close its end. One request per
// connection: every answer says "Connection: close".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_server.hpp"

namespace pebblet::testing {

// One request and the connection it came on. Used from the test's thread.
class StreamExchange {
 public:
  StreamExchange(int fd, RecordedRequest request);
  ~StreamExchange();  // closes the connection if still open
  StreamExchange(const StreamExchange&) = delete;
  StreamExchange& operator=(const StreamExchange&) = delete;

  const RecordedRequest& request() const { return request_; }

  // The status line and headers of an answer whose body follows in chunks (chunked transfer
  // encoding). False when the client has gone.
  bool start(int status, std::string_view content_type);
  // One chunk of the body, sent at once (nothing for empty bytes).
  bool send(std::string_view bytes);
  // The last chunk: the answer is complete. The connection is then closed.
  bool end();
  // A whole answer with a Content-Length, then the connection is closed.
  bool answer(int status, std::string_view content_type, std::string_view body);
  // Closes the connection where the answer stands, as a server that fails mid-answer does.
  void drop();
  // Waits until the client closes its end of the connection; false when it has not done so
  // within `patience`.
  bool wait_for_close(std::chrono::milliseconds patience = std::chrono::seconds(20));

 private:
  bool write_all(std::string_view bytes);

  int fd_;
  RecordedRequest request_;
};

class StreamServer {
 public:
  StreamServer();  // listening when constructed
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string base_url() const;

  // The next request, once its head and body are in; null when none came within `patience`.
  std::unique_ptr<StreamExchange> next(
      std::chrono::milliseconds patience = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Values handed over from other threads (pieces of a reply, the end of a call), for a test to
// wait on in order.
template <class T>
class Arrivals {
 public:
  void push(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    arrived_.notify_all();
  }
  // The next value not yet taken, waiting for it as long as `patience`.
  std::optional<T> take(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, patience, [&] { return taken_ < values_.size(); })) return {};
    return values_[taken_++];
  }
  // Every value so far, taken or not.
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return {values_.begin(), values_.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<T> values_;
  std::size_t taken_ = 0;
};

}  // namespace pebblet::testing
