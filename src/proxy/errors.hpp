#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace pebblet::proxy {

// What went wrong, in terms the HTTP layer turns into a status and a JSON body.
struct ProxyError {
  enum class Kind {
    Invalid,
    Exists,
    TooSoon,
    Refused,
    Unauthorized,
    LimitExceeded,
    Unavailable,
    Internal
  };
  Kind kind;
  std::string message;  // English; safe to show (never a code, password or key)
  // When the client may try again (sent as Retry-After); zero: not said.
  std::chrono::seconds retry_after{0};
};

// The time now; injected so that tests can move across a UTC midnight or past a code's expiry.
using Clock = std::function<std::chrono::system_clock::time_point()>;

}  // namespace pebblet::proxy
