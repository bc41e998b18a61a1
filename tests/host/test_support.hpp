#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/poison_lock.hpp"

namespace pebblet::test {

// A fresh empty directory under the system's temporary folder, removed with its content when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with null, unsets) an environment variable for the object's life, then restores what
// was there before, so that the runner's own QUILLO_PROXY_URL or XAI_API_KEY never leaks into a
// case.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Breaks `lock` for good, as a fault unwinding through a holder does.
template <class T>
void poison(PoisonLock<T>& lock) {
  try {
    auto held = lock.lock();
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

std::string read_file(const std::filesystem::path& path);

// A loopback port nobody listens on at the moment it is returned.
int free_port();
// True while a process with this id exists (a zombie counts until it is reaped).
bool process_exists(int pid);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace pebblet::test
