#pragma once

// How a host command is declared: an ordinary function whose leading parameters are context it
// needs (shared state, directories, the calling window) and whose remaining parameters are its
// JSON arguments, read by key and type-checked before the body runs.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/app_state.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/poison_lock.hpp"
#include "core/task.hpp"
#include "platform/dirs.hpp"
#include "platform/events.hpp"
#include "platform/shell.hpp"
#include "platform/window_control.hpp"

namespace pebblet {

// What the bridge can hand a command besides its JSON arguments. `window` is null when no window
// exists (`pebblet call`).
struct CommandContext {
  AppState* state = nullptr;
  const AppDirs* dirs = nullptr;
  WindowControl* window = nullptr;
  // Where commands send events to the page; null drops them (no page to tell).
  EventSink* events = nullptr;
};

enum class Runs { Sync, Async };

// The result of commands that only say they completed: JSON null.
using Null = std::nullptr_t;

// A command whose arguments have been read and checked, ready to run on any thread. A plain
// function gives its outcome when called (`run`); a coroutine (a function returning a Task, for
// commands that wait on the network) is made by `task` and holds no thread while it waits.
// Exactly one of the two is set.
struct BoundCommand {
  std::function<CommandOutcome()> run;
  std::function<Task<CommandOutcome>()> task;
};

struct CommandSpec {
  std::string_view name;
  Runs runs;
  Expected<BoundCommand, std::string> (*bind)(const CommandContext&, std::string_view name,
                                              const Json& args);
};

// ---- argument types -------------------------------------------------------------------------

template <class T>
struct ArgType;  // static Expected<T, std::string> read(const Json&)

template <>
struct ArgType<std::string> {
  static Expected<std::string, std::string> read(const Json& v) { return read_string(v); }
};
template <>
struct ArgType<bool> {
  static Expected<bool, std::string> read(const Json& v) { return read_bool(v); }
};
template <>
struct ArgType<QuilloConfig> {
  static Expected<QuilloConfig, std::string> read(const Json& v) { return config_from_json(v); }
};
// Optional arguments may be absent or null.
template <class T>
struct ArgType<std::optional<T>> {
  static Expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = ArgType<T>::read(v);
    if (!inner) return Unexpected{std::move(inner).error()};
    return std::optional<T>{std::move(*inner)};
  }
};

// ---- results --------------------------------------------------------------------------------

inline Json result_to_json(Null) {
  return nullptr;
}
inline Json result_to_json(bool v) {
  return v;
}
inline Json result_to_json(const std::string& v) {
  return v;
}
inline Json result_to_json(const Json& v) {
  return v;
}
inline Json result_to_json(const QuilloConfig& v) {
  return config_to_json(v);
}

// ---- binding --------------------------------------------------------------------------------

namespace detail {

template <std::size_t N>
struct Key {
  char text[N];
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <class P>
struct Injected : std::false_type {};
template <>
struct Injected<AppState&> : std::true_type {
  static Expected<AppState*, std::string> get(const CommandContext& c, std::string_view) {
    return c.state;
  }
};
template <>
struct Injected<const AppDirs&> : std::true_type {
  static Expected<const AppDirs*, std::string> get(const CommandContext& c, std::string_view) {
    return c.dirs;
  }
};
template <>
struct Injected<WindowControl&> : std::true_type {
  static Expected<WindowControl*, std::string> get(const CommandContext& c, std::string_view name) {
    if (c.window == nullptr) {
      return Unexpected{"command " + std::string(name) +
                        " needs the app window, which is not open in this mode"};
    }
    return c.window;
  }
};

template <>
struct Injected<EventSink&> : std::true_type {
  static Expected<EventSink*, std::string> get(const CommandContext& c, std::string_view) {
    static NoEvents nowhere;
    return c.events != nullptr ? c.events : &nowhere;
  }
};

template <class P>
using Stored = std::conditional_t<Injected<P>::value, std::remove_reference_t<P>*, std::decay_t<P>>;

template <class F>
struct FnTraits;
template <class R, class... P>
struct FnTraits<R (*)(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
  using StoredTuple = std::tuple<Stored<P>...>;
  static constexpr std::size_t kInjected = [] {
    constexpr bool injected[] = {Injected<P>::value..., false};
    std::size_t n = 0;
    while (injected[n]) ++n;
    return n;
  }();
};

template <class S>
decltype(auto) unwrap(S& s) {
  if constexpr (std::is_pointer_v<S>) {
    return *s;
  } else {
    return static_cast<S&&>(s);
  }
}

std::string missing_key_error(std::string_view name, std::string_view key);
std::string bad_key_error(std::string_view name, std::string_view key, std::string_view reason);

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

// The one place where a command's failure becomes the text the page sees.
template <class T>
CommandOutcome to_outcome(Result<T>& result) {
  if (!result) return Unexpected{CommandFailure{result.error().display(), result.error().code()}};
  return result_to_json(*result);
}

// Runs a coroutine command and turns its result into the outcome. `stored` holds the arguments,
// kept in this frame until the command has ended.
template <auto Fn, class StoredTuple>
Task<CommandOutcome> outcome_of(StoredTuple stored) {
  auto result = co_await std::apply([](auto&... s) { return Fn(unwrap(s)...); }, stored);
  co_return to_outcome(result);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Expected<T, std::string> read_arg(const Json& args, std::string_view name, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) {
    if constexpr (IsOptional<T>::value) {
      return T{};
    } else {
      return Unexpected{missing_key_error(name, key)};
    }
  }
  auto value = ArgType<T>::read(*it);
  if (!value) return Unexpected{bad_key_error(name, key, value.error())};
  return value;
}

template <auto Fn, Key... Keys>
Expected<BoundCommand, std::string> bind_command(const CommandContext& ctx, std::string_view name,
                                                 const Json& args) {
  using Traits = FnTraits<decltype(Fn)>;
  using Params = typename Traits::Params;
  constexpr std::size_t kParams = std::tuple_size_v<Params>;
  constexpr std::size_t kInjected = Traits::kInjected;
  static_assert(kParams - kInjected == sizeof...(Keys), "one key per JSON argument");
  constexpr std::array<std::string_view, sizeof...(Keys)> keys{Keys.view()...};

  typename Traits::StoredTuple stored;
  std::string error;
  // Arguments are read in declaration order; the first failure ends the call.
  auto fill = [&]<std::size_t I>() -> bool {
    using P = std::tuple_element_t<I, Params>;
    if constexpr (I < kInjected) {
      auto got = Injected<P>::get(ctx, name);
      if (!got) {
        error = std::move(got).error();
        return false;
      }
      std::get<I>(stored) = *got;
    } else {
      auto got = read_arg<std::decay_t<P>>(args, name, keys[I - kInjected]);
      if (!got) {
        error = std::move(got).error();
        return false;
      }
      std::get<I>(stored) = std::move(*got);
    }
    return true;
  };
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fill.template operator()<I>() && ...);
  }
  (std::make_index_sequence<kParams>{});
  if (!ok) return Unexpected{std::move(error)};

  BoundCommand bound;
  if constexpr (IsTask<typename Traits::Result>::value) {
    bound.task = [stored = std::move(stored)]() mutable {
      return outcome_of<Fn>(std::move(stored));
    };
  } else {
    bound.run = [stored = std::move(stored)]() mutable -> CommandOutcome {
      auto result = std::apply([](auto&... s) { return Fn(unwrap(s)...); }, stored);
      return to_outcome(result);
    };
  }
  return bound;
}

}  // namespace detail

// One row of the command table: `command<&fn, "key", ...>("name", Runs::Sync)`.
template <auto Fn, detail::Key... Keys>
constexpr CommandSpec command(std::string_view name, Runs runs) {
  return CommandSpec{name, runs, &detail::bind_command<Fn, Keys...>};
}

}  // namespace pebblet
