#pragma once

#include <string>

#include "core/expected.hpp"

namespace pebblet {

// What host commands may ask of the calling window. The GTK shell implements it; tests use a fake.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Errors are the shell's own text, e.g. when the window is gone.
  virtual Expected<void, std::string> set_always_on_top(bool on) = 0;
  virtual Expected<void, std::string> set_always_on_bottom(bool on) = 0;
};

}  // namespace pebblet
