#pragma once

#include <string>

#include "app/app_state.hpp"
#include "app/command_result.hpp"
#include "core/json.hpp"

namespace pebblet {

// The command `send_text_message`: stores the user's message, asks the configured chat endpoint
// with the system prompt, the optional memory note and the session's recent messages, stores the
// trimmed reply and returns {"assistant_text": reply}. Failures are plain text; a failed chat call
// ends with " (provider=NAME, base_url=URL)" so that the user can see where it went.
CommandResult<Json> send_text_message(AppState& state, std::string text);

}  // namespace pebblet
