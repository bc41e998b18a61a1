#pragma once

// Keeps the user's profile (see chat/profile.hpp) up to date behind the conversation: after a
// finished turn it counts, and when a rewrite is due it asks the model in the background, never on
// the turn's own path. The user's own changes (an edit, "forget everything", switching memory off)
// always win over a rewrite that was under way when they came: that rewrite stores nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "chat/profile.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "store/db.hpp"

namespace pebblet {

struct AppState;

class MemoryKeeper {
 public:
  using Clock = ProfilePace::Clock;
  // Runs a piece of work elsewhere: the host's workers. By default the work runs at once on the
  // calling thread, which suits tests that then wait with wait_idle().
  using Runner = std::function<void(std::function<void()>)>;

  struct Settings {
    ProfilePace::Rule pace;
    // The most recent messages one rewrite reads (of those since the previous rewrite).
    std::size_t window = 24;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  MemoryKeeper() = default;
  MemoryKeeper(const MemoryKeeper&) = delete;
  MemoryKeeper& operator=(const MemoryKeeper&) = delete;

  // Before any turn: the host's runner; tests' pace and clock.
  void set_runner(Runner runner);
  void configure(Settings settings);

  // After a turn whose messages are stored: counts it when memory is on and, when a rewrite is
  // due and none is running, hands one to the runner. Returns at once. A rewrite reads the
  // current profile and the messages since the previous rewrite, asks the model
  // (rewrite_profile) and stores the answer; one that fails changes nothing and is tried again
  // later (see ProfilePace), with a line on std::cerr.
  void turn_ended(AppState& state);

  // The user's edit: `profile` (already checked) stored, or the profile removed when blank.
  Result<std::optional<MemoryEntry>> save(AppState& state, const std::string& profile);
  // Empties the memory table; the talk until now is never read by a later rewrite.
  Result<void> forget(AppState& state);
  // A rewrite under way stores nothing (memory was switched off).
  void drop_rewrite();

  // Blocks until no rewrite runs (or is waiting to run).
  void wait_idle();

 private:
  // What a rewrite was started with.
  struct Job {
    std::uint64_t generation;
    std::int64_t after;  // reads only messages stored after this mark
  };
  struct Material;

  Task<void> rewrite(AppState& state, Job job);
  Result<Material> gather(AppState& state, const Job& job) const;
  void finish(AppState& state, const Job& job, const Material* material,
              const Result<std::optional<std::string>>& answer);
  // Stores the rewrite's answer unless the user changed the memory since it started; true when
  // the rewrite counts as done (stored, or nothing to change).
  bool keep(AppState& state, const Job& job, const Result<std::optional<std::string>>& answer);

  Runner runner_ = [](std::function<void()> work) { work(); };
  Settings settings_;

  // Serialises what writes the profile: a rewrite's store and the user's own changes. Taken before
  // mutex_, the db and the cfg locks, never after them.
  std::mutex write_mutex_;
  // The pace and the running rewrite; held only briefly, never across a store operation, so that
  // a turn never waits for a rewrite's write.
  std::mutex mutex_;
  std::condition_variable idle_;
  ProfilePace pace_;
  bool running_ = false;
  // Changed (under write_mutex_) by each of the user's own changes; a rewrite stores only while it
  // is unchanged.
  std::atomic<std::uint64_t> generation_{0};
  // Messages up to this mark are in the profile already (or were forgotten).
  std::int64_t covered_mark_ = 0;
};

}  // namespace pebblet
