// The window module's one entry (see platform/window_module.h): opens the GTK window with the
// page and serves its calls through the functions the executable passed in. Everything else in
// the module is hidden, including its own copies of the static libraries it is built from.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "platform/events.hpp"
#include "platform/shell.hpp"
#include "platform/window_module.h"

namespace pebblet {
namespace {

void append_text(void* data, const char* text, std::size_t size) {
  static_cast<std::string*>(data)->append(text, size);
}

int pass_error(const std::string& text, PebbletTextSink error, void* error_data) {
  error(error_data, text.data(), text.size());
  return 1;
}

// What the ops' `window` points to: the shell window's two faces.
struct WindowTargets {
  WindowControl* control = nullptr;
  EventSink* events = nullptr;
};

WindowControl& control_of(void* window) {
  return *static_cast<WindowTargets*>(window)->control;
}

int set_always_on_top(void* window, int on, PebbletTextSink error, void* error_data) {
  auto done = control_of(window).set_always_on_top(on != 0);
  return done ? 0 : pass_error(done.error(), error, error_data);
}

int set_always_on_bottom(void* window, int on, PebbletTextSink error, void* error_data) {
  auto done = control_of(window).set_always_on_bottom(on != 0);
  return done ? 0 : pass_error(done.error(), error, error_data);
}

int set_input_region(void* window, int whole, const std::int32_t* xywh, std::size_t count,
                     PebbletTextSink error, void* error_data) noexcept {
  try {
    std::optional<std::vector<WindowRect>> rects;
    if (whole == 0) {
      rects.emplace();
      for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t* r = xywh + 4 * i;
        rects->push_back({r[0], r[1], r[2], r[3]});
      }
    }
    auto done = control_of(window).set_input_region(rects);
    return done ? 0 : pass_error(done.error(), error, error_data);
  } catch (const std::exception& e) {
    return pass_error(std::string("the input region could not be set: ") + e.what(), error,
                      error_data);
  }
}

// Nothing may leave by an exception: the caller is C. A payload that is not JSON is dropped, as
// the page could not read it either.
void emit(void* window, const char* name, std::size_t name_size, const char* payload_json,
          std::size_t payload_size) noexcept {
  try {
    auto payload = parse_json_strict(std::string_view(payload_json, payload_size));
    if (!payload) return;
    static_cast<WindowTargets*>(window)->events->emit(std::string_view(name, name_size), *payload);
  } catch (const std::exception&) {
  }
}

// The executable's answer to one page call; `data` is the call's reply, owned until now.
void answer(void* data, int ok, const char* text, std::size_t size, const char* code,
            std::size_t code_size) {
  std::unique_ptr<CommandReply> reply(static_cast<CommandReply*>(data));
  const std::string_view body(text, size);
  if (!ok) {
    return (*reply)(Unexpected(CommandFailure(std::string(body), std::string(code, code_size))));
  }
  auto result = parse_json_strict(body);
  if (!result) return (*reply)(Unexpected("the host sent an unreadable answer: " + result.error()));
  (*reply)(std::move(*result));
}

int run(const PebbletWindowRequest& request) {
  AppContext context;
  context.product_name = request.product_name;
  context.app_id = request.app_id;
  // The window keeps its web storage in these; the runtime folder is the host's alone.
  context.dirs = {request.config_dir, request.data_dir, request.cache_dir, {}};
  for (std::size_t i = 0; i < request.asset_scope_count; ++i) {
    context.asset_scope.emplace_back(request.asset_scope[i]);
  }
  ShellOptions options;
  options.automation = request.automation != 0;
  options.inspector = request.inspector != 0;

  // Lives until run_shell returns, as the executable was promised.
  PebbletWindowOps ops{};
  WindowTargets targets;
  return run_shell(
      context, options,
      [&request, &ops, &targets](WindowControl& window,
                                 EventSink& events) -> Expected<CommandHandler, std::string> {
        targets = {&window, &events};
        ops.window = &targets;
        ops.emit = emit;
        ops.set_always_on_top = set_always_on_top;
        ops.set_always_on_bottom = set_always_on_bottom;
        ops.set_input_region = set_input_region;
        std::string why;
        if (request.setup(request.host, &ops, append_text, &why) != 0) {
          return Unexpected(std::move(why));
        }
        return CommandHandler(
            [&request](std::string_view name, const Json& args, CommandReply reply) {
              const std::string text = dump_compact(args);
              auto* owned = new CommandReply(std::move(reply));
              request.call(request.host, name.data(), name.size(), text.data(), text.size(), answer,
                           owned);
            });
      });
}

}  // namespace
}  // namespace pebblet

extern "C" __attribute__((visibility("default"))) int pebblet_window_run_v4(
    const PebbletWindowRequest* request) {
  if (request == nullptr || request->abi_version != PEBBLET_WINDOW_ABI_VERSION ||
      request->struct_size != sizeof(PebbletWindowRequest)) {
    std::fprintf(stderr,
                 "pebblet: the window module does not match this program (interface version "
                 "%u expected)\n",
                 PEBBLET_WINDOW_ABI_VERSION);
    return 1;
  }
  try {
    return pebblet::run(*request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pebblet: the window failed: %s\n", e.what());
    return 1;
  }
}
