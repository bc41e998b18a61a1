#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "core/json.hpp"
#include "platform/dirs.hpp"
#include "platform/events.hpp"
#include "platform/window_control.hpp"

namespace pebblet {

// A failed page call: the error's text, and its kind code (empty for none) for the page to decide
// on. Made from a bare text wherever a failure has no kind.
struct CommandFailure {
  std::string text;
  std::string code;

  CommandFailure(std::string failure_text, std::string kind_code = {})  // NOLINT: implicit
      : text(std::move(failure_text)), code(std::move(kind_code)) {}
  CommandFailure(const char* failure_text) : text(failure_text) {}  // NOLINT: implicit

  friend bool operator==(const CommandFailure&, const CommandFailure&) = default;
  friend std::ostream& operator<<(std::ostream& out, const CommandFailure& failure) {
    out << failure.text;
    if (!failure.code.empty()) out << " [" << failure.code << "]";
    return out;
  }
};

// One answer to one page call: the JSON result or the failure.
using CommandOutcome = Expected<Json, CommandFailure>;
using CommandReply = std::function<void(CommandOutcome)>;
// Serves one page call. Must call `reply` exactly once, on the main thread, now or later.
using CommandHandler =
    std::function<void(std::string_view name, const Json& args, CommandReply reply)>;

// Everything the shell needs to open the window, built once before the event loop starts.
struct AppContext {
  std::string product_name = "Pebblet";
  std::string app_id;
  AppDirs dirs;
  // Local files the page may load through the asset scheme: these folders and everything below.
  std::vector<std::filesystem::path> asset_scope;
};

struct ShellOptions {
  bool automation = false;  // let WebKitWebDriver drive the window
  bool inspector = false;   // developer tools in the web view
};

// Runs on the main thread once the event loop is ready and before any page call is served:
// gets the window's control and its way to send events to the page, and gives the command
// handler, or the setup failure's text.
using SetupHook = std::function<Expected<CommandHandler, std::string>(WindowControl&, EventSink&)>;

// Checks that a display can be opened; otherwise `why` says so in one line.
bool display_available(std::string& why);

// Creates the window "main" with the embedded page, runs `setup`, serves page calls until the
// window closes. Returns the process exit status (non-zero when setup failed).
int run_shell(const AppContext& context, const ShellOptions& options, SetupHook setup);

}  // namespace pebblet

namespace pebblet {

// Queues `task` to run on the main thread's event loop; callable from any thread.
void post_to_main(std::function<void()> task);

}  // namespace pebblet
