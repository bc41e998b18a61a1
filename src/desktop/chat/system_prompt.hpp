#pragma once

#include <cstddef>
#include <string>

#include "config/config.hpp"

namespace pebblet {

// The longest piece of the user's own style text that reaches the model, in scalar values.
inline constexpr std::size_t kCustomStyleLimit = 300;

// The system message that opens every text turn: who the companion is, how it speaks and what the
// user is doing. With the custom preset the user's style text is cut, trimmed and fenced in as
// non-authoritative guidance. Pure: no I/O, no locks, no failure.
std::string system_prompt(const QuilloConfig& config);

}  // namespace pebblet
