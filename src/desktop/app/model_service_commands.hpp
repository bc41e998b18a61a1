#pragma once

// The commands behind the settings' model service section: whether a key is stored and whether
// the settings are in force, storing the key, and the connection check.

#include <string>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace pebblet {

// {"has_key", "env_override", "applies"}: a key is stored; the environment names the service and
// wins; the chat proxy in force is the desktop's own local proxy, which is what uses the settings.
Result<Json> get_model_service_status(AppState& state);

// Stores `api_key` in the Secret Service (an empty one removes it) and has the local proxy take
// it at its next use. Answers as get_model_service_status.
Task<Result<Json>> set_model_service_key(AppState& state, std::string api_key);

// {"ok", "kind", "status"}: one small request to the service in force (see check_upstream);
// "not_set" without one.
Task<Result<Json>> check_model_service(AppState& state);

}  // namespace pebblet
