#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "app/command.hpp"
#include "core/thread_pool.hpp"

namespace pebblet {

// Routes page calls to the command table. Synchronous commands run on the calling (main) thread
// and answer at once; asynchronous ones run on the worker pool and answer through `post`, which
// brings the answer back to the main thread. A coroutine command gives its worker back whenever it
// waits on the network, so commands stuck on a silent server never hold up the others.
class Dispatcher {
 public:
  using Post = std::function<void(std::function<void()>)>;

  Dispatcher(CommandContext context, std::span<const CommandSpec> table, ThreadPool& workers,
             Post post);

  // Answers exactly once through `reply`, whatever happens.
  void dispatch(std::string_view name, const Json& args, CommandReply reply) const;

  // Blocks until every asynchronous command dispatched so far has handed its answer to `post`.
  void wait_idle() const;

 private:
  // The asynchronous commands not yet answered.
  struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
  };

  void enter() const;
  // Static: the last answer may leave after the dispatcher itself is gone (a caller that did not
  // wait for it), so it holds the count by its shared pointer, never through `this`.
  static void leave(InFlight& in_flight);

  CommandContext context_;
  std::span<const CommandSpec> table_;
  ThreadPool& workers_;
  Post post_;
  std::shared_ptr<InFlight> in_flight_ = std::make_shared<InFlight>();
};

}  // namespace pebblet
