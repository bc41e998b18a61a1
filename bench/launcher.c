// A reference window for the idle and start-up benchmarks: the smallest program that shows a
// page the way Pebblet's window does, so that the cost of Pebblet's own page and host can be told
// apart from the cost of a transparent WebKitGTK window as such.
//
// It mirrors what affects cost in src/desktop/platform/linux/window.cpp: a frameless 380x520
// toplevel with an RGBA visual, app-paintable (no theme background under the view), a web view
// with a transparent background and its own website data manager, the same WebKit settings
// (media stream on, the mock capture devices when driven, autoplay allowed; hardware
// acceleration and WebGL left at WebKit's defaults as Pebblet leaves them). What it leaves out
// is Pebblet's own work: the custom URI schemes, the command bridge, the store.
//
//   pebblet_bench_launcher [--automation] URL
//
// With --automation it lets WebKitWebDriver drive it exactly like Pebblet: the session is named
// after `--name NAME` (default "pebblet-launcher", the WebDriver browserName) and the driver is
// handed the one existing view.
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static WebKitWebView* the_view;
static const char* app_name = "pebblet-launcher";

static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer data) {
  (void)session;
  (void)data;
  return the_view;
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer data) {
  (void)context;
  (void)data;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app_name);
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), NULL);
}

static void on_view_close(WebKitWebView* view, gpointer window) {
  (void)view;
  gtk_widget_destroy(GTK_WIDGET(window));
}

static int usage(const char* why) {
  fprintf(stderr,
          "pebblet_bench_launcher: %s\nusage: pebblet_bench_launcher [--automation] [--name NAME] "
          "URL\n",
          why);
  return 2;
}

int main(int argc, char** argv) {
  gboolean automation = FALSE;
  const char* url = NULL;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--automation") == 0) {
      automation = TRUE;
    } else if (strcmp(argv[i], "--name") == 0) {
      if (++i >= argc) return usage("--name needs a value");
      app_name = argv[i];
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      return usage("unknown option");
    } else if (url == NULL) {
      url = argv[i];
    } else {
      return usage("more than one URL given");
    }
  }
  if (url == NULL) return usage("no URL given");
  if (!gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "pebblet_bench_launcher: cannot open the display\n");
    return 1;
  }

  // Page storage in a folder of its own, as Pebblet keeps its own under its data folder.
  char* data_dir =
      g_build_filename(g_get_user_data_dir(), "pebblet-bench-launcher", "webkit", NULL);
  char* cache_dir =
      g_build_filename(g_get_user_cache_dir(), "pebblet-bench-launcher", "webkit", NULL);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, NULL);
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
  }

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "enable-media-stream", TRUE,
               "javascript-can-access-clipboard", FALSE, "enable-write-console-messages-to-stdout",
               FALSE, NULL);
  if (automation) g_object_set(settings, "enable-mock-capture-devices", TRUE, NULL);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, NULL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();

  the_view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager",
      content, "website-policies", policies, "is-controlled-by-automation", automation, NULL));
  g_object_unref(settings);
  g_object_unref(policies);
  g_object_unref(content);
  const GdkRGBA transparent = {0, 0, 0, 0};
  webkit_web_view_set_background_color(the_view, &transparent);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Pebblet bench launcher");
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 520);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
  if (visual != NULL) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(the_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(the_view, "close", G_CALLBACK(on_view_close), window);

  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(the_view));
  webkit_web_view_load_uri(the_view, url);
  gtk_main();
  g_object_unref(context);
  return 0;
}
