#include "platform/shell.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/start_log.hpp"
#include "platform/linux/window.hpp"

namespace pebblet {
namespace {

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool display_available(std::string& why) {
  static constexpr const char* kNoDisplay =
      "no display available: set DISPLAY or WAYLAND_DISPLAY (start Pebblet from a desktop "
      "session)";
  // Without either variable GTK cannot connect anywhere; saying so ourselves avoids its own
  // warning lines.
  if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    why = kNoDisplay;
    return false;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    why =
        "no display available: cannot connect to the display named by DISPLAY or "
        "WAYLAND_DISPLAY";
    return false;
  }
  return true;
}

int run_shell(const AppContext& context, const ShellOptions& options, SetupHook setup) {
  std::string why;
  if (!display_available(why)) {
    std::fprintf(stderr, "pebblet: %s\n", why.c_str());
    return 1;
  }
  start_mark("display open");
  gtk::ShellWindow window(context, options);
  start_mark("window built");
  // The page starts loading before the host sets up, so that WebKit starts its web and network
  // processes meanwhile. Page calls reach the bridge only through this thread's main loop, which
  // runs from gtk_main on, after the handler is given: no call can arrive ahead of it.
  window.load();
  auto handler = setup(window, window);
  if (!handler) {
    std::fprintf(stderr, "pebblet: setup failed: %s\n", handler.error().c_str());
    return 1;
  }
  window.serve(std::move(*handler));
  start_mark("commands served");
  gtk_main();
  return 0;
}

}  // namespace pebblet
