/*
 * Finds the window module beside the running executable and loads it, handing back its run entry.
 * window_module_path resolves the executable's real location and joins the configured folder and
 * file names to it. load_window_module opens that path and looks up the entry symbol. It closes
 * the handle only when the symbol is absent; on success the handle stays open, so the returned
 * entry remains callable.
 */
#include <dlfcn.h>

#include <string>
#include <system_error>

#include "platform/window_module_loader.hpp"

#ifndef PEBBLET_WINDOW_MODULE_DIR
#error "PEBBLET_WINDOW_MODULE_DIR must name the module's folder relative to the executable"
#endif
#ifndef PEBBLET_WINDOW_MODULE_FILE
#error "PEBBLET_WINDOW_MODULE_FILE must name the module's file"
#endif

namespace pebblet {

namespace fs = std::filesystem;

Expected<fs::path, std::string> window_module_path() {
  std::error_code ec;
  // /proc/self/exe is a link to the executable file itself, so this works however the program was
  // started.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Unexpected("cannot load the window module: the program's own path is unknown (" +
                      ec.message() + ")");
  }
  // Collapses ".." in the folder name, e.g. "/opt/p/bin/../lib/m.so" becomes "/opt/p/lib/m.so".
  return (exe.parent_path() / PEBBLET_WINDOW_MODULE_DIR / PEBBLET_WINDOW_MODULE_FILE)
      .lexically_normal();
}

Expected<WindowModule, std::string> load_window_module() {
  auto path = window_module_path();
  if (!path) return Unexpected(std::move(path).error());
  const auto failed = [&path](const char* why) {
    return Unexpected("cannot load the window module " + path->string() + ": " +
                      std::string(why != nullptr ? why : "unknown failure"));
  };
  // An absolute path: dlopen takes it as it is and searches nowhere. RTLD_LOCAL keeps the
  // module's symbols out of the executable's lookups.
  void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return failed(dlerror());
  // Clears any earlier error so that a null from dlsym is reported with its own message.
  dlerror();
  void* entry = dlsym(handle, PEBBLET_WINDOW_ENTRY_NAME);
  if (entry == nullptr) {
    auto refused = failed(dlerror());
    dlclose(handle);
    return refused;
  }
  WindowModule module;
  module.run = reinterpret_cast<PebbletWindowRunFn>(entry);
  return module;
}

}  // namespace pebblet
