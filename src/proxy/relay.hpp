#pragma once

// Requests to the upstream OpenAI-compatible service, run by libcurl on one thread of their own so
// that many long answers (streamed chat) wait together without holding a thread each. The answer
// is handed over piece by piece as it arrives, which is what lets the server relay server-sent
// events chunk by chunk.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/settings.hpp"

namespace pebblet::proxy {

struct UpstreamRequest {
  std::string path;          // appended to the upstream base URL: "/chat/completions"
  std::string content_type;  // of `body`
  std::string body;
};

// Receives one upstream answer; every call comes on the relay's thread, in this order: on_head
// once (unless the call failed before any answer), on_body any number of times, on_end once.
class UpstreamSink {
 public:
  virtual ~UpstreamSink() = default;
  // The answer's status and Content-Type (empty when it has none), before any of its body.
  virtual void on_head(int status, std::string content_type) = 0;
  // A piece of the body as received; false abandons the call (on_end then reports it).
  virtual bool on_body(std::string_view bytes) = 0;
  // nullopt: the whole answer arrived. Otherwise why the call failed, in words fit for a log
  // (never the key).
  virtual void on_end(std::optional<std::string> failure) = 0;
};

class Relay {
 public:
  explicit Relay(UpstreamSettings settings);
  // Abandons calls still running; each sink gets on_end with a failure.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const UpstreamSettings& settings() const { return settings_; }

  // Sends `request` with the upstream's key as Bearer. Returns at once.
  void start(UpstreamRequest request, std::shared_ptr<UpstreamSink> sink);

 private:
  struct Impl;
  UpstreamSettings settings_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pebblet::proxy
