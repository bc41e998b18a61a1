#include "app/memory_keeper.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

#include "app/app_state.hpp"
#include "core/utf8.hpp"

namespace pebblet {

struct MemoryKeeper::Material {
  std::string current;
  StoredMessages recent;
  std::int64_t upto = 0;  // the newest message mark when the messages were read
};

void MemoryKeeper::set_runner(Runner runner) {
  std::lock_guard lock(mutex_);
  runner_ = std::move(runner);
}

void MemoryKeeper::configure(Settings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
  pace_ = ProfilePace(settings_.pace);
}

void MemoryKeeper::turn_ended(AppState& state) {
  {
    // Only the switch is read: no copy of the configuration on the turn's path.
    auto config = state.cfg.lock();
    if (!config || !(*config)->memory.enabled) return;
  }
  Job job{};
  Runner runner;
  {
    std::lock_guard lock(mutex_);
    pace_.count_turn();
    const auto now = settings_.now();
    if (running_ || !pace_.due(now)) return;
    pace_.started(now);
    running_ = true;
    job = Job{generation_, covered_mark_};
    runner = runner_;
  }
  runner([this, &state, job] { start(rewrite(state, job)); });
}

Result<MemoryKeeper::Material> MemoryKeeper::gather(AppState& state, const Job& job) const {
  auto db = state.db.lock();
  if (!db) return fail(std::move(db).error());
  Material material;
  auto current = (*db)->get_memory(kProfileKey);
  if (!current) return fail(std::move(current).error());
  if (*current) material.current = std::move(**current);
  auto upto = (*db)->message_mark();
  if (!upto) return fail(std::move(upto).error());
  material.upto = *upto;
  auto recent = (*db)->recent_messages(settings_.window, job.after);
  if (!recent) return fail(std::move(recent).error());
  material.recent = std::move(*recent);
  return material;
}

namespace {

// A rewrite's outcome without asking the model. (Plain functions keep braced temporaries out of
// the coroutine, which GCC 12 may destroy twice.)
Result<std::optional<std::string>> nothing_to_change() {
  return std::optional<std::string>{};
}
Result<std::optional<std::string>> failed_with(QuilloError why) {
  return fail(std::move(why));
}

Result<MemoryEntry> store_rewrite(AppState& state, const std::string& profile) {
  auto db = state.db.lock();
  if (!db) return fail(std::move(db).error());
  return (*db)->set_memory(kProfileKey, profile);
}

// Marks a user's change of the memory once its store operation is over (whether it worked or not):
// every rewrite started before then, including one whose reading came before the change's write,
// then stores nothing. Rewrites started later read what the change wrote.
class UserChange {
 public:
  explicit UserChange(std::atomic<std::uint64_t>& generation) : generation_(generation) {}
  ~UserChange() { ++generation_; }
  UserChange(const UserChange&) = delete;
  UserChange& operator=(const UserChange&) = delete;

 private:
  std::atomic<std::uint64_t>& generation_;
};

}  // namespace

Task<void> MemoryKeeper::rewrite(AppState& state, Job job) {
  // Nothing may escape a detached task; a fault ends this rewrite like a failed call.
  std::optional<QuilloError> fault;
  try {
    auto material = gather(state, job);
    if (!material) {
      finish(state, job, nullptr, failed_with(material.error()));
      co_return;
    }
    auto config = state.config_snapshot();
    if (!config) {
      finish(state, job, nullptr, failed_with(config.error()));
      co_return;
    }
    if (material->recent.empty()) {
      finish(state, job, &*material, nothing_to_change());
      co_return;
    }
    auto answer = co_await rewrite_profile(std::move(*config), state.http, *state.vault,
                                           material->current, material->recent);
    finish(state, job, &*material, answer);
    co_return;
  } catch (const std::exception& e) {
    fault = QuilloError::plain(e.what());
  }
  finish(state, job, nullptr, failed_with(std::move(*fault)));
}

void MemoryKeeper::finish(AppState& state, const Job& job, const Material* material,
                          const Result<std::optional<std::string>>& answer) {
  const bool kept = keep(state, job, answer);
  std::lock_guard lock(mutex_);
  running_ = false;
  idle_.notify_all();
  if (!kept) {
    pace_.failed();
    return;
  }
  pace_.succeeded();
  // A forget that came after the messages were read has moved the mark further already.
  if (material) covered_mark_ = std::max(covered_mark_, material->upto);
}

bool MemoryKeeper::keep(AppState& state, const Job& job,
                        const Result<std::optional<std::string>>& answer) {
  std::lock_guard writing(write_mutex_);
  // The user changed the memory meanwhile; what the model wrote from before that is stale.
  if (job.generation != generation_.load()) return false;
  if (!answer) {
    std::cerr << "pebblet: the memory of the user could not be updated ("
              << answer.error().display() << "); it is tried again later\n";
    return false;
  }
  if (!*answer) return true;
  auto config = state.config_snapshot();
  if (!config || !config->memory.enabled) return false;
  auto stored = store_rewrite(state, **answer);
  if (!stored) {
    std::cerr << "pebblet: the memory of the user could not be stored (" << stored.error().display()
              << "); it is tried again later\n";
    return false;
  }
  return true;
}

Result<std::optional<MemoryEntry>> MemoryKeeper::save(AppState& state, const std::string& profile) {
  std::lock_guard writing(write_mutex_);
  UserChange change(generation_);
  auto db = state.db.lock();
  if (!db) return fail(std::move(db).error());
  if (is_blank(profile)) {
    auto removed = (*db)->delete_memory(kProfileKey);
    if (!removed) return fail(std::move(removed).error());
    return std::optional<MemoryEntry>{};
  }
  auto stored = (*db)->set_memory(kProfileKey, profile);
  if (!stored) return fail(std::move(stored).error());
  return std::optional<MemoryEntry>{std::move(*stored)};
}

Result<void> MemoryKeeper::forget(AppState& state) {
  std::lock_guard writing(write_mutex_);
  UserChange change(generation_);
  std::int64_t forgotten_up_to = 0;
  {
    auto db = state.db.lock();
    if (!db) return fail(std::move(db).error());
    auto mark = (*db)->message_mark();
    if (!mark) return fail(std::move(mark).error());
    auto cleared = (*db)->clear_memory();
    if (!cleared) return fail(std::move(cleared).error());
    forgotten_up_to = *mark;
  }
  std::lock_guard lock(mutex_);
  covered_mark_ = std::max(covered_mark_, forgotten_up_to);
  pace_.reset();
  return {};
}

void MemoryKeeper::drop_rewrite() {
  std::lock_guard writing(write_mutex_);
  ++generation_;
}

void MemoryKeeper::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !running_; });
}

}  // namespace pebblet
