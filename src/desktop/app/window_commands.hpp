#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/command.hpp"

namespace pebblet {

// The most rectangles one input region may have: the page sends a few (the panels, the buttons,
// the avatar); a longer list is a fault, and X servers slow down on very complex regions.
inline constexpr std::size_t kMaxInputRects = 64;

// The `rects` argument of set_input_region: a list of {x, y, width, height} in the window's
// logical pixels. Fractions are widened to whole pixels (a rectangle never shrinks), empty
// rectangles are dropped. Refused: anything but such a list, more than kMaxInputRects, negative
// sizes, values that are not finite or beyond ±100000, and a list with nothing left in it (a
// window that takes no press at all could never be reached again).
template <>
struct ArgType<std::vector<WindowRect>> {
  static Expected<std::vector<WindowRect>, std::string> read(const Json& v);
};

// Keep the calling window above (or stop keeping it above) all other windows.
Result<Null> set_always_on_top(WindowControl& window, bool on);
// Keep the calling window below (or stop keeping it below) all other windows.
Result<Null> set_always_on_bottom(WindowControl& window, bool on);
// Let presses reach the calling window only inside `rects` (what the page draws and takes
// presses on); elsewhere they fall through to the window below. None: the whole window.
Result<Null> set_input_region(WindowControl& window,
                              const std::optional<std::vector<WindowRect>>& rects);

}  // namespace pebblet
