// Entry point: `pebblet` opens the companion window; `pebblet call ...` runs commands without one.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/host.hpp"
#include "build_settings.hpp"
#include "platform/shell.hpp"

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

int run_window(const ShellOptions& options) {
  // run_shell checks the display itself and says so in one line when there is none.
  auto context = build_context_on_big_stack();
  if (!context) {
    std::cerr << "pebblet: setup failed: " << context.error().display() << '\n';
    return 1;
  }
  // The host lives until the process ends; commands still running then are abandoned.
  static std::unique_ptr<Host> host;
  const AppDirs dirs = context->dirs;
  const int status = run_shell(
      *context, options, [&dirs](WindowControl& window) -> Expected<CommandHandler, std::string> {
        auto started = Host::start(dirs, &window, post_to_main, make_secret_service_vault());
        if (!started) return Unexpected{started.error().display()};
        host = std::move(*started);
        return CommandHandler([](std::string_view name, const Json& args, CommandReply reply) {
          host->dispatch(name, args, std::move(reply));
        });
      });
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
