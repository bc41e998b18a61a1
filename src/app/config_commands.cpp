#include "app/config_commands.hpp"

namespace pebblet {

CommandResult<QuilloConfig> get_config(AppState& state) {
  auto cfg = state.cfg.lock();
  if (!cfg) return Unexpected{cfg.error()};
  return **cfg;
}

CommandResult<Null> save_config(const AppDirs& dirs, AppState& state, QuilloConfig cfg) {
  // The file first, without the lock: the lock is only ever held to swap the record.
  if (auto written = write_config(config_file_in(dirs.config), cfg); !written) {
    return Unexpected{written.error()};
  }
  auto current = state.cfg.lock();
  if (!current) return Unexpected{current.error()};
  **current = std::move(cfg);
  return nullptr;
}

}  // namespace pebblet
