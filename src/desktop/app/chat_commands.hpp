#pragma once

// The chat commands of the command table.

#include <string>

#include "app/command.hpp"

namespace pebblet {

// The text turn on the configuration in force: {"assistant_text": reply}.
Task<Result<Json>> send_text_message(AppState& state, std::string text);

}  // namespace pebblet
