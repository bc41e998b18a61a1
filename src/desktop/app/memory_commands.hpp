#pragma once

// The memory commands of the command table: what the companion remembers of the user, seen and
// owned by the user. Each answers the memory's state after it:
// {"profile": text ("" when none), "enabled": bool, "updated_at": RFC 3339 text or null,
//  "limit": the profile's size bound in characters}.

#include <string>

#include "app/command.hpp"

namespace pebblet {

Result<Json> get_memory_profile(AppState& state);

// Stores `text`, trimmed, as the profile (a blank one removes it); refused when longer than the
// bound. A rewrite the host had under way is dropped.
Result<Json> set_memory_profile(AppState& state, std::string text);

// Turns memory on or off in the configuration in force and in its file: when off, the profile is
// neither sent with turns nor rewritten.
Result<Json> set_memory_enabled(const AppDirs& dirs, AppState& state, bool on);

// Empties the memory; nothing said before is remembered later.
Result<Json> forget_memory(AppState& state);

}  // namespace pebblet
