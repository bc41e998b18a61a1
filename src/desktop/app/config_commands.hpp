#pragma once

#include "app/command.hpp"

namespace pebblet {

// The configuration in force, copied under its lock.
Result<QuilloConfig> get_config(AppState& state);
// Writes `cfg` to config.json, then makes it the configuration in force. No repairs are applied:
// what is given is what is stored and used.
Result<Null> save_config(const AppDirs& dirs, AppState& state, QuilloConfig cfg);

}  // namespace pebblet
