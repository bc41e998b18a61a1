// The hand-off to the main thread's GLib event loop. GLib only: the executable uses it without a
// window (and the window module, which shares the process's one GLib, uses its own copy).

#include <glib.h>

#include <functional>
#include <utility>

#include "platform/shell.hpp"

namespace pebblet {

void post_to_main(std::function<void()> task) {
  using Task = std::function<void()>;
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace pebblet
