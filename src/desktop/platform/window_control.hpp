#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"

namespace pebblet {

// A rectangle of the window, in its logical pixels from the top left corner.
struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// What host commands may ask of the calling window. The GTK shell implements it; tests use a fake.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Errors are the shell's own text, e.g. when the window is gone.
  virtual Expected<void, std::string> set_always_on_top(bool on) = 0;
  virtual Expected<void, std::string> set_always_on_bottom(bool on) = 0;
  // Where pointer presses reach the window: inside the union of `rects` only, elsewhere they go
  // to whatever lies below it. No value: the whole window (the start state). Where the windowing
  // system has no input shapes the window keeps taking every press and this still succeeds.
  virtual Expected<void, std::string> set_input_region(
      const std::optional<std::vector<WindowRect>>& rects) = 0;
};

}  // namespace pebblet
