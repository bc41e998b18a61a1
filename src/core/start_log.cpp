#include "core/start_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

namespace pebblet {
namespace {

// The log file, opened at the first mark; -1 when no log is asked for or it cannot be opened
// (a benchmark aid never stops the program).
int log_fd() noexcept {
  static const int fd = [] {
    const char* path = std::getenv("PEBBLET_START_LOG");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }();
  return fd;
}

}  // namespace

bool start_log_enabled() noexcept {
  return log_fd() >= 0;
}

void start_mark(std::string_view what) noexcept {
  const int fd = log_fd();
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char head[64];
  const int n = std::snprintf(
      head, sizeof head, "%.1f %d ",
      static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6,
      static_cast<int>(::getpid()));
  if (n <= 0) return;
  try {
    std::string line(head, static_cast<std::size_t>(n));
    line.append(what);
    line.push_back('\n');
    // One write per line: O_APPEND keeps lines of several threads and processes whole.
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  } catch (...) {
  }
}

void start_mark_once(std::string_view what) noexcept {
  if (log_fd() < 0) return;
  static std::mutex mutex;
  static std::set<std::string, std::less<>> seen;
  try {
    {
      std::lock_guard lock(mutex);
      if (!seen.emplace(what).second) return;
    }
    start_mark(what);
  } catch (...) {
  }
}

}  // namespace pebblet
