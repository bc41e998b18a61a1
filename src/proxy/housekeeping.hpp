#pragma once

// The proxy's periodic clean-up: pending codes past their expiry and usage rows older than the
// days kept are deleted, so that the tables do not grow for ever. Runs on a thread of its own;
// every instance sharing a database may run it, since each deletion is one statement that is
// harmless to repeat.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "core/expected.hpp"
#include "proxy/errors.hpp"
#include "proxy/store.hpp"

namespace pebblet::proxy {

struct HousekeepingOptions {
  std::chrono::milliseconds interval = std::chrono::minutes(10);
  // Usage rows of today and the `keep_usage_days` days before it stay; older ones go.
  int keep_usage_days = 35;
  std::FILE* log = stderr;  // a line when a round fails; nullptr: none
};

class Housekeeping {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Housekeeping(ProxyStore& store, Clock clock, HousekeepingOptions options);
  ~Housekeeping();  // stops when still running
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  // One round now, on the caller's thread. Both deletions are tried; the first failure is
  // returned.
  Expected<void, ProxyError> run_once();

  // Runs a round at once and then every interval, on a thread of its own, until stop().
  void start();
  // Returns promptly, waiting only for a round in progress. Safe to call twice.
  void stop();

 private:
  void loop();

  ProxyStore& store_;
  Clock clock_;
  HousekeepingOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace pebblet::proxy
