#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pebblet::proxy {

struct LoginGuardRules {
  int free_failures = 5;               // failed sign-ins allowed before any wait
  std::chrono::seconds first_wait{1};  // the wait after the next failure, doubled after each
  std::chrono::seconds longest_wait{900};
  std::chrono::seconds forget_after{3600};  // failures this old no longer count
  std::size_t max_keys = 100000;            // keys remembered at once
};

// Failed sign-ins per key (an account name, a client address): after `free_failures` of them the
// key must wait before its next try, the wait doubling with each further failure. The caller asks
// before spending an Argon2 run and reports how the try ended. Safe to use from several threads.
class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LoginGuard(LoginGuardRules rules) : rules_(rules) {}

  // How long `key` must still wait; zero when it may try now.
  std::chrono::seconds wait(std::string_view key, Clock::time_point now);
  void failed(std::string_view key, Clock::time_point now);
  // Forgets the key's failures (a right password for the account).
  void succeeded(std::string_view key);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point free_at;
  };
  LoginGuardRules rules_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace pebblet::proxy
