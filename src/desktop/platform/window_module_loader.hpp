#pragma once

#include <filesystem>
#include <string>

#include "core/expected.hpp"
#include "platform/window_module.h"

namespace pebblet {

// Where the window module is: the folder of the running executable (its real file, through
// /proc/self/exe, wherever a link to it was started from) joined with the module folder fixed
// when the program was configured ("." beside it; "../lib/pebblet" for a packaged layout).
Expected<std::filesystem::path, std::string> window_module_path();

// The loaded module's entry.
struct WindowModule {
  PebbletWindowRunFn run = nullptr;
};

// Loads the window module from that one place (never from a library search path) and gives its
// entry. Fails with "cannot load the window module PATH: REASON". The module stays loaded until
// the process ends.
Expected<WindowModule, std::string> load_window_module();

}  // namespace pebblet
