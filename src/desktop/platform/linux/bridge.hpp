#pragma once

#include <webkit2/webkit2.h>

#include "platform/linux/gobject_ptr.hpp"
#include "platform/shell.hpp"

namespace pebblet::gtk {

class ShellWindow;

// The page's way into the host: injects `window.__PEBBLET__` into the app's page and answers
// its messages. Every answer is one JSON text, {"ok": RESULT} or {"error": "TEXT"}, which the
// injected script turns into a resolved value or a rejection with the plain text.
class Bridge {
 public:
  // `software_rendering`: WebGL will be drawn by the CPU (told to the page, which draws cheaper).
  Bridge(ShellWindow& window, WebKitUserContentManager* manager, bool software_rendering);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Page calls are refused until the command handler is given.
  void serve(CommandHandler handler);

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);

  ShellWindow& window_;
  GObjectPtr<WebKitUserContentManager> manager_;
  CommandHandler handler_;
};

}  // namespace pebblet::gtk
