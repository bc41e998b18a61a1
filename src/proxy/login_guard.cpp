#include "proxy/login_guard.hpp"

#include <algorithm>
#include <cstdint>

namespace pebblet::proxy {

std::chrono::seconds LoginGuard::wait(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(std::string(key));
  if (it == entries_.end() || it->second.free_at <= now) return std::chrono::seconds(0);
  // Rounded up: a client told "0" would try again at once and be refused again.
  return std::chrono::ceil<std::chrono::seconds>(it->second.free_at - now);
}

void LoginGuard::failed(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) {
    if (entries_.size() >= rules_.max_keys) {
      std::erase_if(entries_,
                    [&](const auto& item) { return now - item.second.last > rules_.forget_after; });
    }
    // Still full: the key with the oldest failure makes room; it starts again from nothing.
    if (entries_.size() >= rules_.max_keys) {
      entries_.erase(std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
    }
    it = entries_.emplace(std::string(key), Entry{}).first;
  }
  Entry& e = it->second;
  if (e.failures > 0 && now - e.last > rules_.forget_after) e.failures = 0;
  ++e.failures;
  e.last = now;
  const int over = e.failures - rules_.free_failures;
  if (over <= 0) return;
  // first_wait × 2^(over-1), capped; the shift is bounded so it cannot overflow.
  const auto doubled = rules_.first_wait * (std::int64_t{1} << std::min(over - 1, 30));
  e.free_at = now + std::min<std::chrono::seconds>(doubled, rules_.longest_wait);
}

void LoginGuard::succeeded(std::string_view key) {
  std::lock_guard lock(mutex_);
  entries_.erase(std::string(key));
}

}  // namespace pebblet::proxy
