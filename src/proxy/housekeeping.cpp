#include "proxy/housekeeping.hpp"

#include <utility>

#include "proxy/accounts.hpp"

namespace pebblet::proxy {

Housekeeping::Housekeeping(ProxyStore& store, Clock clock, HousekeepingOptions options)
    : store_(store), clock_(std::move(clock)), options_(options) {}

Housekeeping::~Housekeeping() {
  stop();
}

Expected<void, ProxyError> Housekeeping::run_once() {
  const auto now = clock_();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto codes = store_.delete_expired_codes(seconds);
  // The same day arithmetic as the allowance, so that today's row is never the one deleted.
  const std::string oldest_kept = utc_day(now - std::chrono::days(options_.keep_usage_days));
  auto usage = store_.delete_usage_before(oldest_kept);
  if (!codes) return codes;
  return usage;
}

void Housekeeping::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { loop(); });
}

void Housekeeping::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Housekeeping::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    // A failed round (the database away for a moment) is logged and tried again next time.
    if (auto done = run_once(); !done && options_.log != nullptr) {
      std::fprintf(options_.log, "pebblet-proxy: housekeeping failed: %s\n",
                   done.error().message.c_str());
      std::fflush(options_.log);
    }
    lock.lock();
    wake_.wait_for(lock, options_.interval, [this] { return stopping_; });
  }
}

}  // namespace pebblet::proxy
