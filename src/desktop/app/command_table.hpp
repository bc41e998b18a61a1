#pragma once

#include <span>

#include "app/command.hpp"

namespace pebblet {

// Every command the page may call, by name. Names not listed here are unknown commands.
std::span<const CommandSpec> command_table();

}  // namespace pebblet
