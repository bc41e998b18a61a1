#pragma once

// Task<T>: a lazy coroutine that produces a T (nothing for Task<void>). The body starts only when
// the task is awaited (co_await), started detached (start) or waited for (sync_wait), so a task
// that is made and dropped never runs and frees everything it held. While its body waits on
// something (a network transfer, say), no thread is held: whoever finishes that wait resumes it,
// on whatever thread that is.
//
//   Task<int> answer() { co_return 42; }
//   Task<std::string> text() { co_return std::to_string(co_await answer()); }
//   start(text(), [](std::string t) { ... });   // or: auto t = sync_wait(text());

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace pebblet {

template <class T = void>
class Task;

namespace detail {

// A task's end and its awaiter's suspension may race (the body may end on another thread before
// the awaiter is done suspending), and a body may also end before its awaiter suspends at all.
// Whichever of the two comes second continues the awaiter: the awaiter itself, by not suspending,
// when the body ended first; the ending body, by symmetric transfer, otherwise. So a long run of
// tasks that end at once never grows the stack, whether or not the compiler turns symmetric
// transfer into a tail call (GCC 12 does only from -O2 on).
struct TaskPromiseBase {
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> ended) noexcept {
      auto& promise = ended.promise();
      if (promise.rendezvous.exchange(true, std::memory_order_acq_rel)) return promise.continuation;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  // Kept for the awaiter, which receives it from co_await.
  void unhandled_exception() noexcept { error = std::current_exception(); }
  void rethrow_if_failed() const {
    if (error) std::rethrow_exception(error);
  }

  std::coroutine_handle<> continuation = std::noop_coroutine();
  // Set by whichever of the body's end and the awaiter's suspension comes first.
  std::atomic<bool> rendezvous{false};
  std::exception_ptr error;
};

template <class T>
struct TaskPromise : TaskPromiseBase {
  Task<T> get_return_object() noexcept;
  void return_value(T value) { result.emplace(std::move(value)); }
  T take() {
    rethrow_if_failed();
    return std::move(*result);
  }

  std::optional<T> result;
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() const { rethrow_if_failed(); }
};

// What start() calls with the task's value.
template <class T>
struct Done {
  using type = std::function<void(T)>;
};
template <>
struct Done<void> {
  using type = std::function<void()>;
};

// A coroutine that runs at once and frees itself at its end; nothing awaits it.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // Nothing is left to hand the exception to.
    [[noreturn]] void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;

  Task(Task&& other) noexcept : coro_(std::exchange(other.coro_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (coro_) coro_.destroy();
      coro_ = std::exchange(other.coro_, {});
    }
    return *this;
  }
  // Frees the coroutine: a task never started frees its arguments without running its body. A
  // task must not be destroyed while its body is suspended inside an operation.
  ~Task() {
    if (coro_) coro_.destroy();
  }

  // `co_await std::move(task)` or `co_await make_task()`: runs the body to its end and gives its
  // value, or rethrows the exception that escaped it. A task is awaited once.
  auto operator co_await() && noexcept {
    assert(coro_ && !coro_.done());
    struct Awaiter {
      std::coroutine_handle<promise_type> task;
      bool await_ready() noexcept { return false; }
      // Runs the body until it first waits or ends; suspends only if it did not end.
      bool await_suspend(std::coroutine_handle<> awaiting) {
        task.promise().continuation = awaiting;
        task.resume();
        return !task.promise().rendezvous.exchange(true, std::memory_order_acq_rel);
      }
      T await_resume() { return task.promise().take(); }
    };
    return Awaiter{coro_};
  }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> coro) noexcept : coro_(coro) {}

  std::coroutine_handle<promise_type> coro_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise>::from_promise(*this));
}

template <class T>
Detached run_detached(Task<T> task, typename Done<T>::type done) {
  // The task is awaited as a temporary so that its frame is freed before `done` runs.
  if constexpr (std::is_void_v<T>) {
    co_await Task<void>(std::move(task));
    if (done) done();
  } else {
    T value = co_await Task<T>(std::move(task));
    if (done) done(std::move(value));
  }
}

// Where sync_wait's thread waits for the task's end.
template <class T>
struct Waiting {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
};

template <class T>
Detached run_to_end(Task<T> task, Waiting<T>& waiting) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await Task<void>(std::move(task));
      waiting.value.emplace(true);
    } else {
      waiting.value.emplace(co_await Task<T>(std::move(task)));
    }
  } catch (...) {
    waiting.error = std::current_exception();
  }
  // Notified under the lock: once the waiting thread sees `ended` it returns and frees `waiting`.
  std::lock_guard lock(waiting.mutex);
  waiting.ended = true;
  waiting.ended_cv.notify_one();
}

}  // namespace detail

// Runs `task` to its end without anyone awaiting it, then calls `done` (when given) with its value,
// on the thread that finished the task. Returns as soon as the task first waits. An exception
// escaping the task's body, or `done`, ends the program (std::terminate), as one escaping a
// std::thread does: a detached task has no one to report to, so a body that may throw must catch
// and turn the exception into its value itself, as the command dispatcher's guard does.
template <class T>
void start(Task<T> task, typename detail::Done<T>::type done = {}) {
  detail::run_detached<T>(std::move(task), std::move(done));
}

// Runs `task` and blocks the calling thread until it ends, wherever it is resumed; gives its value
// or rethrows the exception that escaped it. For tests and blocking callers: it must not run on a
// thread that the task itself needs in order to finish.
template <class T>
T sync_wait(Task<T> task) {
  detail::Waiting<T> waiting;
  detail::run_to_end<T>(std::move(task), waiting);
  std::unique_lock lock(waiting.mutex);
  waiting.ended_cv.wait(lock, [&] { return waiting.ended; });
  if (waiting.error) std::rethrow_exception(waiting.error);
  if constexpr (!std::is_void_v<T>) return std::move(*waiting.value);
}

}  // namespace pebblet
