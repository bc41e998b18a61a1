#pragma once

#include <atomic>
#include <cstddef>
#include <semaphore>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "proxy/errors.hpp"

namespace pebblet::proxy {

// Argon2id password hashes (libsodium's crypto_pwhash_str), with a bound on how many run at once:
// each takes `mem` bytes of memory for its duration, so a burst of logins cannot exhaust memory.
// Up to `max_waiting` callers beyond that wait for a turn; any further caller is turned away at
// once (Unavailable, with a Retry-After), so a flood of guesses cannot hold every thread of the
// caller in a queue that only grows.
class PasswordHasher {
 public:
  PasswordHasher(unsigned long long ops, std::size_t mem, int max_at_once, int max_waiting);

  // The self-describing hash text ("$argon2id$v=19$m=...,t=...,p=1$salt$hash").
  Expected<std::string, ProxyError> hash(std::string_view password);
  // Whether `password` matches `stored`, with the cost recorded in `stored` (so hashes made with
  // other limits still verify). The comparison takes the same time wherever the first difference
  // lies.
  Expected<bool, ProxyError> matches(const std::string& stored, std::string_view password);

 private:
  unsigned long long ops_;
  std::size_t mem_;
  int max_admitted_;
  std::atomic<int> admitted_{0};  // running and waiting
  std::counting_semaphore<> slots_;
};

}  // namespace pebblet::proxy
