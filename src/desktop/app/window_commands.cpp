#include "app/window_commands.hpp"

namespace pebblet {

Result<Null> set_always_on_top(WindowControl& window, bool on) {
  if (auto done = window.set_always_on_top(on); !done)
    return fail(QuilloError::plain(done.error()));
  return nullptr;
}

Result<Null> set_always_on_bottom(WindowControl& window, bool on) {
  if (auto done = window.set_always_on_bottom(on); !done) {
    return fail(QuilloError::plain(done.error()));
  }
  return nullptr;
}

}  // namespace pebblet
