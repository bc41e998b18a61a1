#include "app/window_commands.hpp"

namespace pebblet {

CommandResult<Null> set_always_on_top(WindowControl& window, bool on) {
  if (auto done = window.set_always_on_top(on); !done) return Unexpected{done.error()};
  return nullptr;
}

CommandResult<Null> set_always_on_bottom(WindowControl& window, bool on) {
  if (auto done = window.set_always_on_bottom(on); !done) return Unexpected{done.error()};
  return nullptr;
}

}  // namespace pebblet
