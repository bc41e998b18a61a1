#include "core/task.hpp"

#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_pool.hpp"

namespace pebblet {
namespace {

// Suspends the awaiting coroutine and keeps it until the test resumes it, as an I/O operation
// keeps its caller until the answer comes.
struct Gate {
  std::coroutine_handle<> waiting;

  auto wait() {
    struct Awaiter {
      Gate& gate;
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept { gate.waiting = h; }
      void await_resume() noexcept {}
    };
    return Awaiter{*this};
  }
  void open() { std::exchange(waiting, {}).resume(); }
};

// Continues the awaiting coroutine on one of `pool`'s threads.
struct ResumeOn {
  ThreadPool& pool;
  bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    pool.submit([h] { h.resume(); });
  }
  void await_resume() noexcept {}
};

Task<int> value_of(int n) {
  co_return n;
}

Task<int> sum_of_values(std::vector<std::string>& log) {
  log.push_back("outer starts");
  const int a = co_await value_of(1);
  log.push_back("outer got " + std::to_string(a));
  const int b = co_await value_of(2);
  log.push_back("outer got " + std::to_string(b));
  co_return a + b;
}

TEST(Task, BodyRunsOnlyWhenAwaitedAndInOrder) {
  std::vector<std::string> log;
  auto task = sum_of_values(log);
  EXPECT_TRUE(log.empty());  // lazy: made, not started
  EXPECT_EQ(sync_wait(std::move(task)), 3);
  EXPECT_EQ(log, (std::vector<std::string>{"outer starts", "outer got 1", "outer got 2"}));
}

Task<long> count_to(long n) {
  long total = 0;
  for (long i = 0; i < n; ++i) total += co_await value_of(1);
  co_return total;
}

TEST(Task, AMillionTasksThatEndAtOnceDoNotGrowTheStack) {
  // Were each inner end to resume the outer loop by a nested call, the stack would grow by a frame
  // per task; this holds in unoptimised and sanitizer builds too.
  EXPECT_EQ(sync_wait(count_to(1'000'000)), 1'000'000);
}

Task<std::thread::id> hop(ThreadPool& pool) {
  co_await ResumeOn{pool};
  co_return std::this_thread::get_id();
}

Task<std::vector<std::thread::id>> hop_twice(ThreadPool& pool) {
  std::vector<std::thread::id> seen{std::this_thread::get_id()};
  seen.push_back(co_await hop(pool));
  seen.push_back(std::this_thread::get_id());  // the outer task goes on where the inner ended
  co_return seen;
}

TEST(Task, ContinuesOnTheThreadThatResumedIt) {
  ThreadPool pool(1);
  const auto seen = sync_wait(hop_twice(pool));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::this_thread::get_id());
  EXPECT_NE(seen[1], std::this_thread::get_id());
  EXPECT_EQ(seen[2], seen[1]);
}

Task<int> hop_many(ThreadPool& pool, int times) {
  int arrived = 0;
  for (int i = 0; i < times; ++i) {
    co_await hop(pool);
    ++arrived;
  }
  co_return arrived;
}

TEST(Task, AnEndRacingTheAwaitersSuspensionContinuesItOnce) {
  // The inner task ends on a pool thread, sometimes before the awaiter has finished suspending,
  // sometimes after: either way the awaiter goes on exactly once.
  ThreadPool pool(2);
  EXPECT_EQ(sync_wait(hop_many(pool, 20'000)), 20'000);
}

Task<int> throws_after_hop(ThreadPool& pool) {
  co_await ResumeOn{pool};
  throw std::runtime_error("boom");
}

Task<std::string> catches(ThreadPool& pool) {
  try {
    co_await throws_after_hop(pool);
  } catch (const std::runtime_error& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "nothing thrown";
}

Task<void> rethrows(ThreadPool& pool) {
  co_await throws_after_hop(pool);
}

TEST(Task, AnEscapingExceptionReachesTheAwaiterAndSyncWait) {
  ThreadPool pool(1);
  EXPECT_EQ(sync_wait(catches(pool)), "caught boom");
  EXPECT_THROW(sync_wait(rethrows(pool)), std::runtime_error);
  EXPECT_THROW(sync_wait(throws_after_hop(pool)), std::runtime_error);
}

Task<void> note(std::shared_ptr<int> held, bool& ran) {
  (void)held;
  ran = true;
  co_return;
}

TEST(Task, DestroyingAnUnstartedTaskFreesItsArgumentsWithoutRunning) {
  auto held = std::make_shared<int>(7);
  bool ran = false;
  {
    auto task = note(held, ran);
    EXPECT_EQ(held.use_count(), 2);  // the copy in the coroutine's frame
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ran);

  // Replacing a task by another frees the first one the same way.
  auto first = note(held, ran);
  first = note(nullptr, ran);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(ran);
}

Task<int> behind_gate(Gate& gate, std::vector<std::string>& log) {
  log.push_back("waiting");
  co_await gate.wait();
  log.push_back("resumed");
  co_return 5;
}

TEST(Task, StartReturnsAtTheFirstWaitAndCallsDoneAtTheEnd) {
  Gate gate;
  std::vector<std::string> log;
  std::optional<int> done;
  start(behind_gate(gate, log), [&](int value) {
    log.push_back("done");
    done = value;
  });
  EXPECT_EQ(log, std::vector<std::string>{"waiting"});
  EXPECT_FALSE(done.has_value());

  gate.open();
  EXPECT_EQ(log, (std::vector<std::string>{"waiting", "resumed", "done"}));
  EXPECT_EQ(done, 5);
}

Task<void> flag_after_gate(Gate& gate, bool& reached) {
  co_await gate.wait();
  reached = true;
}

TEST(Task, VoidTasksStartAndAreWaitedFor) {
  Gate gate;
  bool reached = false;
  bool done = false;
  start(flag_after_gate(gate, reached), [&] { done = true; });
  EXPECT_FALSE(reached);
  gate.open();
  EXPECT_TRUE(reached);
  EXPECT_TRUE(done);

  // Without a `done` the task still runs to its end.
  reached = false;
  start(flag_after_gate(gate, reached));
  gate.open();
  EXPECT_TRUE(reached);

  ThreadPool pool(1);
  EXPECT_NO_THROW(sync_wait([](ThreadPool& p) -> Task<void> { co_await ResumeOn{p}; }(pool)));
}

}  // namespace
}  // namespace pebblet
