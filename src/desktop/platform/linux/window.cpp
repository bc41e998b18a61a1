#include "platform/linux/window.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "core/start_log.hpp"
#include "platform/linux/bridge.hpp"
#include "platform/linux/schemes.hpp"

namespace pebblet::gtk {
namespace {

bool env_says_software(const char* name, std::initializer_list<std::string_view> software) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  const std::string_view v(value);
  return std::find(software.begin(), software.end(), v) != software.end();
}

}  // namespace

// WebGL reports a masked renderer name, so the page cannot tell by itself; it draws cheaper
// then, because every pixel costs CPU time.
bool software_rendering_likely() {
  if (env_says_software("LIBGL_ALWAYS_SOFTWARE", {"1", "true", "yes"}) ||
      env_says_software("GALLIUM_DRIVER", {"llvmpipe", "softpipe", "swrast"})) {
    return true;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

namespace {

constexpr int kDefaultWidth = 380;
constexpr int kDefaultHeight = 520;
constexpr const char* kDefaultDialogTitle = "開く";
constexpr const char* kWindowGone = "the window \"main\" is no longer available";
// The window waits for the page's first commit to show; a page that has not committed by then
// (a stuck or crashed web process) must still not leave the user without a window.
constexpr guint kShowDeadlineSeconds = 3;

std::string visibility_script(bool obscured) {
  return std::string(
             "window.dispatchEvent(new CustomEvent(\"pebblet:window-visibility\", "
             "{ detail: { obscured: ") +
         (obscured ? "true" : "false") + " } }));";
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Navigations that may stay inside the view: the app's own pages, and the empty documents a
// frame starts with (they can only carry what the app's page writes into them).
bool is_allowed_in_view(const char* uri) {
  if (uri == nullptr) return false;
  return is_app_uri(uri) || std::strcmp(uri, "about:blank") == 0 ||
         std::strcmp(uri, "about:srcdoc") == 0;
}

// "*.vrm" as a case-insensitive glob ("*.[vV][rR][mM]"): GTK 3 patterns match case-sensitively,
// and models named "AVATAR.VRM" must be offered too.
std::string extension_pattern(const std::string& ext) {
  std::string out = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_plain_extension(const std::string& ext) {
  return !ext.empty() && ext.find_first_of("*?[]/\\") == std::string::npos;
}

struct DialogSpec {
  std::string title = kDefaultDialogTitle;
  bool multiple = false;
  bool directory = false;
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;
  };
  std::vector<Filter> filters;
};

Expected<DialogSpec, std::string> read_dialog_spec(const Json& options) {
  DialogSpec spec;
  if (options.is_null()) return spec;
  if (!options.is_object()) return Unexpected(std::string("dialog options must be an object"));
  if (auto it = options.find("title"); it != options.end() && !it->is_null()) {
    if (!it->is_string()) return Unexpected(std::string("dialog option title must be a string"));
    if (!it->get_ref<const std::string&>().empty()) spec.title = it->get<std::string>();
  }
  const std::array<std::pair<const char*, bool*>, 2> flags{
      {{"multiple", &spec.multiple}, {"directory", &spec.directory}}};
  for (auto [key, flag] : flags) {
    if (auto it = options.find(key); it != options.end() && !it->is_null()) {
      if (!it->is_boolean()) {
        return Unexpected("dialog option " + std::string(key) + " must be a boolean");
      }
      *flag = it->get<bool>();
    }
  }
  if (auto it = options.find("filters"); it != options.end() && !it->is_null()) {
    if (!it->is_array()) return Unexpected(std::string("dialog option filters must be a list"));
    for (const Json& f : *it) {
      const auto name = f.is_object() ? f.find("name") : Json::const_iterator{};
      const auto exts = f.is_object() ? f.find("extensions") : Json::const_iterator{};
      if (!f.is_object() || name == f.end() || !name->is_string() || exts == f.end() ||
          !exts->is_array()) {
        return Unexpected(
            std::string("each dialog filter must be {name: string, extensions: [string]}"));
      }
      DialogSpec::Filter filter{name->get<std::string>(), {}};
      for (const Json& e : *exts) {
        if (!e.is_string()) return Unexpected(std::string("filter extensions must be strings"));
        std::string ext = e.get<std::string>();
        if (ext != "*" && !is_plain_extension(ext)) {
          return Unexpected("unusable filter extension \"" + ext + "\"");
        }
        filter.extensions.push_back(std::move(ext));
      }
      spec.filters.push_back(std::move(filter));
    }
  }
  return spec;
}

// One open file dialog: owns the dialog until the user answers, then answers the page once.
struct DialogJob {
  GObjectPtr<GtkFileChooserNative> dialog;
  bool multiple = false;
  std::function<void(Expected<Json, std::string>)> done;

  static void on_response(GtkNativeDialog*, gint response, gpointer data) {
    std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(job->dialog.get());
    Json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      Json paths = Json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = files; l != nullptr; l = l->next) {
        GCharPtr path(static_cast<char*>(l->data));
        paths.push_back(std::string(path.get()));
      }
      g_slist_free(files);
      if (job->multiple) {
        result = paths.empty() ? Json(nullptr) : std::move(paths);
      } else if (!paths.empty()) {
        result = std::move(paths.front());
      }
    }
    g_signal_handlers_disconnect_by_data(job->dialog.get(), job.get());
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(job->dialog.get()));
    // The dialog itself is released with the job; the signal emission keeps it alive until
    // this handler returns.
    auto done = std::move(job->done);
    done(std::move(result));
  }
};

}  // namespace

bool is_app_uri(const char* uri) {
  static constexpr std::string_view kPrefix = "pebblet://localhost/";
  return uri != nullptr && std::string_view(uri).starts_with(kPrefix);
}

bool is_external_uri(const std::string& uri) {
  GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
  if (!scheme) return false;
  const std::string s = lower(scheme.get());
  if (std::any_of(uri.begin(), uri.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return false;
  }
  if (s == "mailto" || s == "tel") return uri.size() > s.size() + 1;
  if (s != "http" && s != "https") return false;
  // A web address needs a host; "http:foo" would be handed to the browser as a search.
  GError* raw = nullptr;
  GUri* parsed = g_uri_parse(
      uri.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED), &raw);
  GErrorPtr error(raw);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  const bool has_host = host != nullptr && *host != '\0';
  g_uri_unref(parsed);
  return has_host;
}

void open_external(const std::string& uri, std::function<void(Expected<void, std::string>)> done) {
  if (!is_external_uri(uri)) {
    if (done) {
      done(Unexpected(std::string(
          "this address cannot be opened: only mailto:, tel:, http: and https: addresses are "
          "allowed")));
    }
    return;
  }
  using Done = std::function<void(Expected<void, std::string>)>;
  auto* job = new Done(std::move(done));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finished(static_cast<Done*>(data));
        GError* raw = nullptr;
        const gboolean ok = g_app_info_launch_default_for_uri_finish(result, &raw);
        GErrorPtr error(raw);
        if (!*finished) return;
        if (ok) {
          (*finished)({});
        } else {
          (*finished)(Unexpected("could not open the address: " +
                                 std::string(error ? error->message : "unknown failure")));
        }
      },
      job);
}

ShellWindow::ShellWindow(const AppContext& context, const ShellOptions& options)
    : context_(context), options_(options) {
  build_web_context();
  build_view();
  build_window();
  bridge_ = std::make_unique<Bridge>(*this, content_manager_.get(), software_rendering_likely());
}

ShellWindow::~ShellWindow() {
  events_target_->store(nullptr);
  if (show_deadline_ != 0) g_source_remove(show_deadline_);
  bridge_.reset();
  if (web_context_) g_signal_handlers_disconnect_by_data(web_context_.get(), this);
  if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    if (window_alive_) gtk_widget_destroy(window_.get());
  }
}

void ShellWindow::build_web_context() {
  // Page storage (localStorage, IndexedDB) and caches live in the app's own folders.
  const std::string data_dir = (context_.dirs.data / "webkit").string();
  const std::string cache_dir = (context_.dirs.cache / "webkit").string();
  data_manager_ = adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context_ = adopt(webkit_web_context_new_with_website_data_manager(data_manager_.get()));

  register_schemes(web_context_.get(), context_.asset_scope);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(on_automation_started),
                     this);
  }
}

void ShellWindow::build_view() {
  settings_ = adopt(webkit_settings_new());
  g_object_set(settings_.get(), "enable-developer-extras", options_.inspector ? TRUE : FALSE,
               "enable-media-stream", TRUE, "javascript-can-access-clipboard", FALSE,
               "enable-write-console-messages-to-stdout", FALSE, "allow-file-access-from-file-urls",
               FALSE, "allow-universal-access-from-file-urls", FALSE, nullptr);
  // A driven window runs in test sessions without sound hardware: the page records from
  // WebKit's built-in fake microphone there.
  if (options_.automation)
    g_object_set(settings_.get(), "enable-mock-capture-devices", TRUE, nullptr);

  // Replies are voiced without a click first; otherwise the AudioContext stays suspended.
  policies_ =
      adopt(webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  content_manager_ = adopt(webkit_user_content_manager_new());

  view_ = retain(WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "settings", settings_.get(),
      "user-content-manager", content_manager_.get(), "website-policies", policies_.get(),
      "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr)));

  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_.get(), &transparent);

  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_.get(), "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_.get(), "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_.get(), "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_.get(), "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_.get(), "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(view_.get(), "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_.get(), "load-failed", G_CALLBACK(on_load_failed), this);
}

void ShellWindow::build_window() {
  // The window's identity, matching the desktop entry dev.pebblet.Pebblet.desktop: the Wayland
  // app id and X11's WM_CLASS name come from the program name, WM_CLASS's class from the program
  // class (which GDK would otherwise derive by capitalising the name). Both are read when the
  // window is realized, below.
  g_set_prgname(context_.app_id.c_str());
  gdk_set_program_class(context_.app_id.c_str());
  g_set_application_name(context_.product_name.c_str());
  window_ = retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  window_alive_ = true;
  GtkWindow* win = GTK_WINDOW(window_.get());
  gtk_window_set_title(win, context_.product_name.c_str());
  gtk_window_set_default_size(win, kDefaultWidth, kDefaultHeight);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_keep_above(win, FALSE);

  // Transparent where the page draws nothing: an RGBA visual (when the screen has one, i.e. a
  // compositor may blend it) and no theme background painted under the view.
  GdkScreen* screen = gtk_widget_get_screen(window_.get());
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
    gtk_widget_set_visual(window_.get(), visual);
  }
  gtk_widget_set_app_paintable(window_.get(), TRUE);

  gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_.get()));
  g_signal_connect(window_.get(), "destroy", G_CALLBACK(on_window_destroy), this);
  // Whether other windows cover this one entirely (only reported without a compositor): the
  // page stops drawing while nothing of it can be seen.
  gtk_widget_add_events(window_.get(), GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window_.get(), "visibility-notify-event", G_CALLBACK(on_visibility), this);
  // Realized now, unmapped, with its RGBA visual: when the page has committed, showing it is
  // only a map, and it never appears with an opaque background first.
  gtk_widget_show(GTK_WIDGET(view_.get()));
  gtk_widget_realize(window_.get());
}

void ShellWindow::serve(CommandHandler handler) {
  bridge_->serve(std::move(handler));
}

void ShellWindow::load() {
  webkit_web_view_load_uri(view_.get(), kPageUri);
  show_deadline_ = g_timeout_add_seconds(kShowDeadlineSeconds, on_show_deadline, this);
}

void ShellWindow::show() {
  if (show_deadline_ != 0) {
    g_source_remove(show_deadline_);
    show_deadline_ = 0;
  }
  if (shown_ || !window_alive_) return;
  shown_ = true;
  start_mark("window shown");
  gtk_widget_show_all(window_.get());
  gtk_window_present(GTK_WINDOW(window_.get()));
  gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
}

void ShellWindow::tell_visibility() {
  if (!on_app_origin()) return;
  const std::string script = visibility_script(obscured_);
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void ShellWindow::emit(std::string_view name, const Json& payload) {
  // The payload travels as a JSON string holding the payload's JSON text: a literal the page's
  // bridge parses, whatever the text holds.
  std::string script = "window.__PEBBLET_EVENT__(" + dump_compact(Json(std::string(name))) + "," +
                       dump_compact(Json(dump_compact(payload))) + ");";
  struct Delivery {
    std::shared_ptr<std::atomic<ShellWindow*>> target;
    std::string script;
  };
  // Always queued, never run at once even on the main thread: an event must not overtake one
  // emitted earlier from another thread, nor a command's answer queued before it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        const auto& delivery = *static_cast<Delivery*>(data);
        ShellWindow* self = delivery.target->load();
        if (self != nullptr && self->on_app_origin()) {
          webkit_web_view_evaluate_javascript(self->view_.get(), delivery.script.c_str(), -1,
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      new Delivery{events_target_, std::move(script)},
      [](gpointer data) { delete static_cast<Delivery*>(data); });
}

bool ShellWindow::on_app_origin() const {
  return view_ && is_app_uri(webkit_web_view_get_uri(view_.get()));
}

Expected<void, std::string> ShellWindow::require_window() const {
  if (!window_alive_) return Unexpected(std::string(kWindowGone));
  return {};
}

Expected<void, std::string> ShellWindow::set_always_on_top(bool on) {
  if (auto ok = require_window(); !ok) return ok;
  gtk_window_set_keep_above(GTK_WINDOW(window_.get()), on ? TRUE : FALSE);
  return {};
}

Expected<void, std::string> ShellWindow::set_always_on_bottom(bool on) {
  if (auto ok = require_window(); !ok) return ok;
  gtk_window_set_keep_below(GTK_WINDOW(window_.get()), on ? TRUE : FALSE);
  return {};
}

Expected<void, std::string> ShellWindow::set_input_region(
    const std::optional<std::vector<WindowRect>>& rects) {
  if (auto ok = require_window(); !ok) return ok;
  // GTK keeps the shape and gives it to the window's GdkWindow (now and whenever it is realized
  // again): an X11 input shape (XShape), or the Wayland surface's input region. Without either
  // (an X server without the SHAPE extension) the window keeps taking every press.
  if (!rects) {
    gtk_widget_input_shape_combine_region(window_.get(), nullptr);
    return {};
  }
  using RegionPtr = CPtr<cairo_region_t, cairo_region_destroy>;
  RegionPtr region(cairo_region_create());
  for (const WindowRect& r : *rects) {
    const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    if (cairo_region_union_rectangle(region.get(), &rect) != CAIRO_STATUS_SUCCESS) {
      return Unexpected(std::string("the input region could not be built (out of memory)"));
    }
  }
  gtk_widget_input_shape_combine_region(window_.get(), region.get());
  return {};
}

Expected<void, std::string> ShellWindow::start_dragging() {
  if (auto ok = require_window(); !ok) return ok;
  // The page asks while its button is still down; a move started after the release would
  // leave the window following the pointer with no button to end it.
  if (!last_press_.held) {
    return Unexpected(std::string("no pointer button is held down to drag the window with"));
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window_.get()), static_cast<gint>(last_press_.button),
                             last_press_.root_x, last_press_.root_y, last_press_.time);
  // The window manager owns the pointer now, so the view never sees this button's release:
  // WebKit would keep the button as held and drop the next press in the window (the first click
  // after a move did nothing). A release where the press was ends the press for the view.
  release_press_in_view();
  last_press_.held = false;
  return {};
}

void ShellWindow::release_press_in_view() {
  GtkWidget* view = GTK_WIDGET(view_.get());
  GdkWindow* target = gtk_widget_get_window(view);
  if (target == nullptr) return;
  using EventPtr = CPtr<GdkEvent, gdk_event_free>;
  EventPtr event(gdk_event_new(GDK_BUTTON_RELEASE));
  gint origin_x = 0;
  gint origin_y = 0;
  gdk_window_get_origin(target, &origin_x, &origin_y);
  GdkEventButton& release = event->button;
  release.window = GDK_WINDOW(g_object_ref(target));  // freed with the event
  release.send_event = TRUE;
  release.time = last_press_.time;
  release.button = last_press_.button;
  release.x_root = last_press_.root_x;
  release.y_root = last_press_.root_y;
  release.x = last_press_.root_x - origin_x;
  release.y = last_press_.root_y - origin_y;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
  if (seat != nullptr) gdk_event_set_device(event.get(), gdk_seat_get_pointer(seat));
  gtk_widget_event(view, event.get());
}

Expected<void, std::string> ShellWindow::close() {
  if (auto ok = require_window(); !ok) return ok;
  gtk_window_close(GTK_WINDOW(window_.get()));
  return {};
}

void ShellWindow::open_file_dialog(const Json& options,
                                   std::function<void(Expected<Json, std::string>)> done) {
  if (auto ok = require_window(); !ok) {
    done(Unexpected(ok.error()));
    return;
  }
  auto spec = read_dialog_spec(options);
  if (!spec) {
    done(Unexpected(spec.error()));
    return;
  }
  const GtkFileChooserAction action =
      spec->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  auto job = std::make_unique<DialogJob>();
  job->multiple = spec->multiple;
  job->done = std::move(done);
  job->dialog = adopt(gtk_file_chooser_native_new(spec->title.c_str(), GTK_WINDOW(window_.get()),
                                                  action, nullptr, nullptr));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(job->dialog.get());
  gtk_file_chooser_set_select_multiple(chooser, spec->multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const auto& f : spec->filters) {
    // The chooser takes the floating reference.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : extension_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  GtkNativeDialog* native = GTK_NATIVE_DIALOG(job->dialog.get());
  gtk_native_dialog_set_modal(native, TRUE);
  g_signal_connect(native, "response", G_CALLBACK(DialogJob::on_response), job.get());
  job.release();  // owned by the response handler from here on
  gtk_native_dialog_show(native);
}

gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_allowed_in_view(uri)) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  // Links the user clicks leave for the default browser; nothing the page does on its own
  // (redirects, scripted navigation, pop-ups) opens anything.
  const bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action);
  if (clicked && uri != nullptr && is_external_uri(uri)) open_external(uri);
  return TRUE;
}

GtkWidget* ShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  // The app has one view; a window the page opens goes to the default browser instead.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (webkit_navigation_action_is_user_gesture(action) && uri != nullptr && is_external_uri(uri)) {
    open_external(uri);
  }
  return nullptr;
}

gboolean ShellWindow::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                            gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  // Only the microphone, and only for the app's own page.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media) &&
        !webkit_user_media_permission_is_for_display_device(media) && self->on_app_origin()) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean ShellWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                      WebKitHitTestResult*, gpointer data) {
  // The page has no menu of its own; WebKit's (reload, back, inspect) only for debugging.
  return static_cast<ShellWindow*>(data)->options_.inspector ? FALSE : TRUE;
}

gboolean ShellWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    self->last_press_ = {event->button, static_cast<gint>(event->x_root),
                         static_cast<gint>(event->y_root), event->time, true};
  }
  return FALSE;  // the page still gets the press
}

gboolean ShellWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  if (event->button == self->last_press_.button) self->last_press_.held = false;
  return FALSE;
}

void ShellWindow::on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  if (self->window_alive_) gtk_widget_destroy(self->window_.get());
}

void ShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) start_mark("page committed");
  if (event == WEBKIT_LOAD_FINISHED) start_mark("page loaded");
  if (event == WEBKIT_LOAD_COMMITTED) self->show();
  // A page loaded anew starts out assuming it is visible.
  if (event == WEBKIT_LOAD_FINISHED && self->obscured_) self->tell_visibility();
}

gboolean ShellWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                     gpointer data) {
  static_cast<ShellWindow*>(data)->show();
  return FALSE;  // WebKit's own error page
}

gboolean ShellWindow::on_show_deadline(gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  self->show_deadline_ = 0;
  self->show();
  return G_SOURCE_REMOVE;
}

gboolean ShellWindow::on_visibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  const bool obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  if (obscured != self->obscured_) {
    self->obscured_ = obscured;
    self->tell_visibility();
  }
  return FALSE;
}

void ShellWindow::on_window_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  self->window_alive_ = false;
  gtk_main_quit();
}

void ShellWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer data) {
  // WebKitWebDriver matches the session's browserName against this name.
  using InfoPtr = CPtr<WebKitApplicationInfo, webkit_application_info_unref>;
  InfoPtr info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), "pebblet");
  webkit_application_info_set_version(info.get(), 0, 1, 0);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

WebKitWebView* ShellWindow::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // The driver gets the one existing view, already showing the app.
  return static_cast<ShellWindow*>(data)->view_.get();
}

}  // namespace pebblet::gtk
