#include "app/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "core/start_log.hpp"

namespace pebblet {

namespace detail {

std::string missing_key_error(std::string_view name, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) +
         "`: command " + std::string(name) + " missing required key " + std::string(key);
}

std::string bad_key_error(std::string_view name, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) +
         "`: " + std::string(reason);
}

}  // namespace detail

namespace {

// What a command that threw answers (the exception in flight). The exception has already broken
// any lock it unwound through.
CommandOutcome thrown(std::string_view name) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Unexpected{"command " + std::string(name) + " failed: " + e.what()};
  } catch (...) {
    return Unexpected{"command " + std::string(name) + " failed"};
  }
}

// A command body that throws still owes the page an answer.
CommandOutcome run_guarded(const std::function<CommandOutcome()>& body, std::string_view name) {
  try {
    return body();
  } catch (...) {
    return thrown(name);
  }
}

// The same guard around a coroutine command, wherever it is resumed. (No co_await may stand in a
// handler, hence the answer kept for after it.)
Task<CommandOutcome> run_guarded(std::function<Task<CommandOutcome>()> make,
                                 std::string_view name) {
  std::optional<CommandOutcome> failure;
  try {
    co_return co_await make();
  } catch (...) {
    failure = thrown(name);
  }
  co_return std::move(*failure);
}

}  // namespace

Dispatcher::Dispatcher(CommandContext context, std::span<const CommandSpec> table,
                       ThreadPool& workers, Post post)
    : context_(context), table_(table), workers_(workers), post_(std::move(post)) {}

void Dispatcher::dispatch(std::string_view name, const Json& args, CommandReply reply) const {
  const auto spec = std::find_if(table_.begin(), table_.end(),
                                 [name](const CommandSpec& c) { return c.name == name; });
  if (spec == table_.end()) {
    reply(Unexpected{"command " + std::string(name) + " not found"});
    return;
  }
  static const Json kNoArgs = Json::object();
  const Json& object = args.is_null() ? kNoArgs : args;
  if (!object.is_object()) {
    reply(Unexpected{"invalid args for command `" + std::string(name) +
                     "`: the arguments must be a JSON object"});
    return;
  }
  auto bound = spec->bind(context_, spec->name, object);
  if (!bound) {
    reply(Unexpected{std::move(bound).error()});
    return;
  }
  if (start_log_enabled()) {
    // When the page first asks for each command and when the answer reaches the main thread.
    start_mark_once("asked " + std::string(name));
    reply = [reply = std::move(reply), name = std::string(name)](CommandOutcome outcome) {
      start_mark_once("answered " + name);
      reply(std::move(outcome));
    };
  }
  if (bound->run && spec->runs == Runs::Sync) {
    reply(run_guarded(bound->run, spec->name));
    return;
  }

  enter();
  // Hands the outcome to the main thread and counts the command as answered.
  auto answer = [in_flight = in_flight_, post = post_,
                 reply = std::move(reply)](CommandOutcome outcome) mutable {
    auto shared = std::make_shared<CommandOutcome>(std::move(outcome));
    post([reply = std::move(reply), shared] { reply(std::move(*shared)); });
    leave(*in_flight);
  };
  if (bound->task) {
    // Started on a worker; after each network wait it continues on whichever worker is free.
    workers_.submit(
        [make = std::move(bound->task), cmd = spec->name, answer = std::move(answer)]() mutable {
          start(run_guarded(std::move(make), cmd), std::move(answer));
        });
    return;
  }
  workers_.submit([body = std::move(bound->run), cmd = spec->name,
                   answer = std::move(answer)]() mutable { answer(run_guarded(body, cmd)); });
}

void Dispatcher::enter() const {
  std::lock_guard lock(in_flight_->mutex);
  ++in_flight_->count;
}

void Dispatcher::leave(InFlight& in_flight) {
  std::lock_guard lock(in_flight.mutex);
  if (--in_flight.count == 0) in_flight.idle.notify_all();
}

void Dispatcher::wait_idle() const {
  std::unique_lock lock(in_flight_->mutex);
  in_flight_->idle.wait(lock, [this] { return in_flight_->count == 0; });
}

}  // namespace pebblet
