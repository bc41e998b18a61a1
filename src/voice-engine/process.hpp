#pragma once

// The POSIX pieces shared by the Open JTalk runner and the one-shot modes: a private temporary
// folder, and child processes started from an argument vector (never through a shell).

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace pebblet::voice_engine {

// A folder of our own under $TMPDIR (else /tmp), removed with everything in it.
class TempDir {
 public:
  static Expected<TempDir, std::string> make();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Writes a file that must not exist yet, readable by its owner only; false on any failure.
bool write_new_file(const std::filesystem::path& path, std::string_view bytes);

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts args[0] (a path) with `args` and this process's environment. The child gets every
// signal's default action and no blocked signals, whatever this process set for itself (the
// server ignores SIGPIPE; the one-shot modes block SIGTERM and SIGINT), so that SIGTERM always
// ends it. The child's pid, or why it could not start.
Expected<pid_t, std::string> spawn_process(const std::vector<std::string>& args,
                                           SpawnActions& actions);

// Waits for the child `pid` to end, at most `limit` when one is given: its wait status, or
// nullopt when the limit passed first (the child is then still running and not reaped).
Expected<std::optional<int>, std::string> wait_for_child(
    pid_t pid, std::optional<std::chrono::milliseconds> limit);

}  // namespace pebblet::voice_engine
