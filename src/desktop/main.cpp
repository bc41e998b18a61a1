// Entry point: `pebblet` opens the companion window; `pebblet call ...` runs commands without one.
// The program itself holds no GTK or WebKit: the window comes from the window module, loaded only
// in window mode, so `pebblet call` pays for the command it runs and nothing else.

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "app/host.hpp"
#include "build_settings.hpp"
#include "core/start_log.hpp"
#include "platform/shell.hpp"
#include "platform/window_module.h"
#include "platform/window_module_loader.hpp"

namespace {

using namespace pebblet;

constexpr const char* kUsage =
    "Pebblet — a desktop voice companion\n"
    "\n"
    "usage:\n"
    "  pebblet [--inspector]            open the companion window\n"
    "  pebblet call COMMAND [ARGS_JSON] run one host command, print its JSON result\n"
    "  pebblet call COMMAND -           the same, reading ARGS_JSON from stdin (for passwords)\n"
    "  pebblet call -                   run JSON lines {\"cmd\": ..., \"args\": {...}} from\n"
    "                                   stdin; a line with an \"id\" (string or number) runs\n"
    "                                   alongside the next ones, its answer carrying that \"id\"\n"
    "  pebblet --help | --version\n";

// The window's context (identity, directories, the page's file scope) is built on a thread of its
// own with an 8 MiB stack, whatever the main thread's stack size is.
struct ContextJob {
  Result<AppContext> context = fail(QuilloError::message("not built"));
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  auto dirs = resolve_app_dirs();
  if (!dirs) {
    job->context = fail(dirs.error());
    return nullptr;
  }
  AppContext context;
  context.app_id = build::kAppId;
  context.dirs = *dirs;
  context.asset_scope = user_file_scope();
  job->context = std::move(context);
  return nullptr;
}

Result<AppContext> build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

void append_text(void* data, const char* text, std::size_t size) {
  static_cast<std::string*>(data)->append(text, size);
}

// The module's window, as the commands see it. The module's functions answer on the main
// thread, where the window commands run; events may be sent from any thread.
class ModuleWindow final : public WindowControl, public EventSink {
 public:
  void attach(const PebbletWindowOps& ops) { ops_ = ops; }

  void emit(std::string_view name, const Json& payload) override {
    const std::string text = dump_compact(payload);
    ops_.emit(ops_.window, name.data(), name.size(), text.data(), text.size());
  }

  Expected<void, std::string> set_always_on_top(bool on) override {
    return run(ops_.set_always_on_top, on);
  }
  Expected<void, std::string> set_always_on_bottom(bool on) override {
    return run(ops_.set_always_on_bottom, on);
  }
  Expected<void, std::string> set_input_region(
      const std::optional<std::vector<WindowRect>>& rects) override {
    std::vector<std::int32_t> xywh;
    if (rects) {
      xywh.reserve(rects->size() * 4);
      for (const WindowRect& r : *rects) xywh.insert(xywh.end(), {r.x, r.y, r.width, r.height});
    }
    std::string why;
    if (ops_.set_input_region(ops_.window, rects ? 0 : 1, xywh.data(), xywh.size() / 4, append_text,
                              &why) == 0) {
      return {};
    }
    return Unexpected(std::move(why));
  }

 private:
  using Op = int (*)(void*, int, PebbletTextSink, void*);
  Expected<void, std::string> run(Op op, bool on) {
    std::string why;
    if (op(ops_.window, on ? 1 : 0, append_text, &why) == 0) return {};
    return Unexpected(std::move(why));
  }

  PebbletWindowOps ops_{};
};

// What the module's calls reach: the host, made by the setup once the window exists.
struct WindowHost {
  AppDirs dirs;
  ModuleWindow window;
  std::unique_ptr<Host> host;
};

void send_error(PebbletTextSink sink, void* data, const std::string& text) {
  sink(data, text.data(), text.size());
}

// Nothing may leave these two by an exception: the module is C on the other side.
int setup_host(void* data, const PebbletWindowOps* ops, PebbletTextSink error,
               void* error_data) noexcept {
  auto* self = static_cast<WindowHost*>(data);
  try {
    self->window.attach(*ops);
    auto started = Host::start(self->dirs, &self->window, post_to_main, make_secret_service_vault(),
                               &self->window);
    if (!started) {
      send_error(error, error_data, started.error().display());
      return 1;
    }
    self->host = std::move(*started);
    start_mark("host started");
    return 0;
  } catch (const std::exception& e) {
    send_error(error, error_data, e.what());
    return 1;
  }
}

void call_host(void* data, const char* name, std::size_t name_size, const char* args_json,
               std::size_t args_size, PebbletReplyFn reply, void* reply_data) noexcept {
  const std::string command(name, name_size);
  CommandReply answer = [reply, reply_data, command](CommandOutcome outcome) {
    if (outcome) {
      const std::string text = dump_compact(*outcome);
      reply(reply_data, 1, text.data(), text.size(), nullptr, 0);
    } else {
      const CommandFailure& failure = outcome.error();
      // The page tells the user in a sentence of its own; the full text is for the log.
      std::cerr << "pebblet: " << command << " failed"
                << (failure.code.empty() ? "" : " [" + failure.code + "]") << ": " << failure.text
                << '\n';
      reply(reply_data, 0, failure.text.data(), failure.text.size(), failure.code.data(),
            failure.code.size());
    }
  };
  try {
    auto args = parse_json_strict(std::string_view(args_json, args_size));
    if (!args)
      return answer(Unexpected("invalid arguments for command " + command + ": " + args.error()));
    static_cast<WindowHost*>(data)->host->dispatch(command, *args, answer);
  } catch (const std::exception& e) {
    answer(Unexpected("command " + command + " failed: " + std::string(e.what())));
  }
}

int run_window(const ShellOptions& options) {
  start_mark("window mode");
  auto module = load_window_module();
  if (!module) {
    std::cerr << "pebblet: " << module.error() << '\n';
    return 1;
  }
  start_mark("window module loaded");
  // The module checks the display itself and says so in one line when there is none.
  auto context = build_context_on_big_stack();
  if (!context) {
    std::cerr << "pebblet: setup failed: " << context.error().display() << '\n';
    return 1;
  }
  // The host lives until the process ends; commands still running then are abandoned.
  static WindowHost host;
  host.dirs = context->dirs;
  const std::string config_dir = context->dirs.config.string();
  const std::string data_dir = context->dirs.data.string();
  const std::string cache_dir = context->dirs.cache.string();
  std::vector<std::string> scope;
  for (const auto& folder : context->asset_scope) scope.push_back(folder.string());
  std::vector<const char*> scope_list;
  for (const auto& folder : scope) scope_list.push_back(folder.c_str());

  PebbletWindowRequest request{};
  request.abi_version = PEBBLET_WINDOW_ABI_VERSION;
  request.struct_size = sizeof(PebbletWindowRequest);
  request.product_name = context->product_name.c_str();
  request.app_id = context->app_id.c_str();
  request.config_dir = config_dir.c_str();
  request.data_dir = data_dir.c_str();
  request.cache_dir = cache_dir.c_str();
  request.asset_scope = scope_list.data();
  request.asset_scope_count = scope_list.size();
  request.automation = options.automation ? 1 : 0;
  request.inspector = options.inspector ? 1 : 0;
  request.host = &host;
  request.setup = setup_host;
  request.call = call_host;
  const int status = module->run(&request);
  std::fflush(stdout);
  std::fflush(stderr);
  // Skip destructors: worker threads may still wait on the network and must not delay the exit.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "call") {
    auto dirs = resolve_app_dirs();
    if (!dirs) {
      std::cerr << "pebblet: setup failed: " << dirs.error().display() << '\n';
      return 1;
    }
    // Unsynchronised streams read standard input in blocks instead of one stdio call per
    // character, which matters for JSON lines carrying megabytes of Base64 audio.
    std::ios_base::sync_with_stdio(false);
    return run_call(*dirs, make_secret_service_vault(), std::span(args).subspan(1), std::cin,
                    std::cout, std::cerr);
  }

  ShellOptions options;
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::cout << "pebblet " << build::kVersion << '\n';
      return 0;
    }
    if (arg == "--automation") {
      options.automation = true;
    } else if (arg == "--inspector") {
      options.inspector = true;
    } else {
      std::cerr << "pebblet: unknown argument '" << arg << "' (see pebblet --help)\n";
      return 2;
    }
  }
  return run_window(options);
}
