#include "app/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <memory>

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

// A command body that throws still owes the page an answer; the exception has already broken
// any lock it unwound through.
CommandOutcome run_guarded(const BoundCommand& body, std::string_view name) {
  try {
    return body();
  } catch (const std::exception& e) {
    return Unexpected{"command " + std::string(name) + " failed: " + e.what()};
  } catch (...) {
    return Unexpected{"command " + std::string(name) + " failed"};
  }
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
  if (spec->runs == Runs::Sync) {
    reply(run_guarded(*bound, spec->name));
    return;
  }
  workers_.submit([body = std::move(*bound), cmd = spec->name, post = post_,
                   reply = std::move(reply)]() mutable {
    auto outcome = std::make_shared<CommandOutcome>(run_guarded(body, cmd));
    post([reply = std::move(reply), outcome] { reply(std::move(*outcome)); });
  });
}

}  // namespace pebblet
