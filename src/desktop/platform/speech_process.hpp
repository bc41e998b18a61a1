#pragma once

// Child-process helpers shared by the speech backends.

#include <sys/types.h>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace pebblet::speech_detail {

// Starts argv[0], looked up in PATH, with `argv` as its argument vector and the host's
// environment. The child's signal mask is empty and its signal actions are the defaults, whatever
// the host has blocked or ignored. Fails with the system's message when it cannot be started.
Result<pid_t> start_program(const std::vector<std::string>& argv);

// Starts the program and waits for it; true when it exited with status 0.
Result<bool> run_program(const std::vector<std::string>& argv);

}  // namespace pebblet::speech_detail
