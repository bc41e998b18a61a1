#pragma once

#include "app/command.hpp"

namespace pebblet {

// Keep the calling window above (or stop keeping it above) all other windows.
Result<Null> set_always_on_top(WindowControl& window, bool on);
// Keep the calling window below (or stop keeping it below) all other windows.
Result<Null> set_always_on_bottom(WindowControl& window, bool on);

}  // namespace pebblet
