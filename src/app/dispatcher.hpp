#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "app/command.hpp"
#include "core/thread_pool.hpp"

namespace pebblet {

// Routes page calls to the command table. Synchronous commands run on the calling (main) thread
// and answer at once; asynchronous ones run on the worker pool and answer through `post`, which
// brings the answer back to the main thread.
class Dispatcher {
 public:
  using Post = std::function<void(std::function<void()>)>;

  Dispatcher(CommandContext context, std::span<const CommandSpec> table, ThreadPool& workers,
             Post post);

  // Answers exactly once through `reply`, whatever happens.
  void dispatch(std::string_view name, const Json& args, CommandReply reply) const;

 private:
  CommandContext context_;
  std::span<const CommandSpec> table_;
  ThreadPool& workers_;
  Post post_;
};

}  // namespace pebblet
