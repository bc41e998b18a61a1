#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "core/json.hpp"
#include "platform/events.hpp"
#include "platform/linux/gobject_ptr.hpp"
#include "platform/shell.hpp"
#include "platform/window_control.hpp"

namespace pebblet::gtk {

class Bridge;

// The origin of the page; the bridge answers only while the view shows a page of it.
inline constexpr const char* kAppOrigin = "pebblet://localhost";
inline constexpr const char* kPageUri = "pebblet://localhost/index.html";

// True for "pebblet://localhost/..." (the app's own pages).
bool is_app_uri(const char* uri);
// Whether WebGL and the web view's drawing will be done by Mesa on the CPU (llvmpipe): asked for
// in the environment, or no GPU render node to draw with.
bool software_rendering_likely();
// True for the schemes that may be handed to the desktop's default application.
bool is_external_uri(const std::string& uri);
// Hands `uri` to the default application when its scheme allows it; `done` gets the outcome
// (the error text when it was refused or could not be opened).
void open_external(const std::string& uri,
                   std::function<void(Expected<void, std::string>)> done = nullptr);

// The window "main": a frameless, transparent GTK window holding the page's web view, with the
// navigation, permission and automation policies of the app.
class ShellWindow final : public WindowControl, public EventSink {
 public:
  ShellWindow(const AppContext& context, const ShellOptions& options);
  ~ShellWindow() override;
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  Expected<void, std::string> set_always_on_top(bool on) override;
  Expected<void, std::string> set_always_on_bottom(bool on) override;
  Expected<void, std::string> set_input_region(
      const std::optional<std::vector<WindowRect>>& rects) override;

  // Queues the event for the page (from any thread); delivered on the main loop, in order, and
  // only while the view shows one of the app's own pages.
  void emit(std::string_view name, const Json& payload) override;

  // Starts serving page calls with `handler`; before this every call is refused.
  void serve(CommandHandler handler);
  // Starts loading the page, which starts WebKit's web and network processes. The window is
  // shown (and focused) once the page has committed its first load, so that its first paint is
  // the page's and not an empty frame; it is also shown when the load fails, and after a
  // while in any case.
  void load();

  // Window operations the page may ask for directly.
  Expected<void, std::string> start_dragging();
  Expected<void, std::string> close();
  // Opens the file-open dialog described by `options` ({title, multiple, directory, filters}).
  // `done` gets the chosen path (a string), a list of paths when `multiple`, or null on cancel.
  void open_file_dialog(const Json& options, std::function<void(Expected<Json, std::string>)> done);

  // True while the view shows one of the app's own pages.
  bool on_app_origin() const;

 private:
  struct PointerPress {
    guint button = 0;
    gint root_x = 0;
    gint root_y = 0;
    guint32 time = 0;
    bool held = false;
  };

  void build_web_context();
  void build_view();
  void build_window();
  Expected<void, std::string> require_window() const;
  void show();
  // Tells the page whether the window is fully covered by other windows.
  void tell_visibility();
  // Sends the view the release of the press that began a window move (see start_dragging).
  void release_press_in_view();

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                 gpointer self);
  static gboolean on_show_deadline(gpointer self);
  static gboolean on_visibility(GtkWidget*, GdkEventVisibility*, gpointer self);
  static void on_window_destroy(GtkWidget*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

  const AppContext& context_;
  ShellOptions options_;
  GObjectPtr<WebKitWebsiteDataManager> data_manager_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitUserContentManager> content_manager_;
  GObjectPtr<WebKitSettings> settings_;
  GObjectPtr<WebKitWebsitePolicies> policies_;
  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<GtkWidget> window_;
  bool window_alive_ = false;
  bool shown_ = false;
  guint show_deadline_ = 0;  // the timer that shows the window if the page never commits
  bool obscured_ = false;    // as last told to the page, which starts out assuming visible
  PointerPress last_press_;
  std::unique_ptr<Bridge> bridge_;
  // Events queued from other threads reach the window through this, which the destructor clears
  // (on the main thread, where they are delivered), so that none lands on a closed window.
  std::shared_ptr<std::atomic<ShellWindow*>> events_target_ =
      std::make_shared<std::atomic<ShellWindow*>>(this);
};

}  // namespace pebblet::gtk
