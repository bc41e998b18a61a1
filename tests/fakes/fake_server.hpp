#pragma once

// An HTTP server on 127.0.0.1 standing in for an outside service (the chat proxy, a VOICEVOX
// engine, the Grok API) in tests. It records every request exactly as it arrived and answers as
// the test tells it. It serves on its own threads, so requests may arrive together. (httplib
// itself answers 400, unrecorded, to a POST with neither Content-Length nor chunked encoding.)

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pebblet::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent on the request line: path and raw query
  std::string path;    // without the query
  std::string query;   // raw, without "?"; empty when there is none
  // Header names lower-cased. Sorted by name (the HTTP server library keeps no order across
  // names); several headers of one name stay in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes, also for multipart bodies

  std::optional<std::string> header(std::string_view name) const;  // name case-insensitive
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";                  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers = {};  // more headers, e.g. Location
};

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  FakeServer();  // listening when constructed
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string base_url() const;

  // Answers requests to `path` (any method) with `handler`, or always with `reply`. Requests to
  // a path without an answer get 404 with an empty body. Later calls replace earlier ones.
  void on(std::string path, Handler handler);
  void reply(std::string path, FakeReply reply);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A base URL on 127.0.0.1 at which nothing listens: connections are refused at once.
std::string unreachable_base_url();

}  // namespace pebblet::testing
