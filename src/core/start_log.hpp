#pragma once

// Timing lines of the program's start, for the first-start benchmark and for finding where a slow
// start spends its time. Nothing is written unless PEBBLET_START_LOG names a file; then each mark
// appends one line "EPOCH_MS PID WHAT" to it (wall time in milliseconds, so that lines of several
// processes, and the page's own marks, can be set side by side). Marks carry no user data.

#include <string_view>

namespace pebblet {

// Whether PEBBLET_START_LOG is set (read once).
bool start_log_enabled() noexcept;

// Appends a line for `what`.
void start_mark(std::string_view what) noexcept;

// The same, only the first time `what` is given in this process (a command's first call).
void start_mark_once(std::string_view what) noexcept;

}  // namespace pebblet
