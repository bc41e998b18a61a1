#include "app/config_commands.hpp"

namespace pebblet {

Result<QuilloConfig> get_config(AppState& state) {
  return state.config_snapshot();
}

Result<Null> save_config(const AppDirs& dirs, AppState& state, QuilloConfig cfg) {
  // The file first, without the lock: the lock is only ever held to swap the record.
  if (auto written = write_config(config_file_in(dirs.config), cfg); !written) {
    return fail(std::move(written).error());
  }
  auto current = state.cfg.lock();
  if (!current) return fail(std::move(current).error());
  const bool service_changed = (*current)->model_service != cfg.model_service;
  **current = std::move(cfg);
  // The local proxy was handed the model service when it started: a new one takes effect at
  // its next use, without restarting the app.
  if (service_changed && state.proxy) state.proxy->restart_before_next_use();
  return nullptr;
}

}  // namespace pebblet
