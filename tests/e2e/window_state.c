/* Iconifies or restores a top-level window through the window manager, as a user's click on the
 * minimise button or on a task bar entry does:
 *
 *   window_state iconify 0xID     (ICCCM WM_CHANGE_STATE IconicState to the root window)
 *   window_state restore 0xID     (EWMH _NET_ACTIVE_WINDOW from a pager, which de-iconifies)
 *
 * Exits once the request is sent; the caller checks the result (WM_STATE) itself. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "iconify") != 0 && strcmp(argv[1], "restore") != 0)) {
    fprintf(stderr, "usage: %s iconify|restore WINDOW_ID\n", argv[0]);
    return 2;
  }
  char* end = NULL;
  const unsigned long id = strtoul(argv[2], &end, 0);
  if (end == argv[2] || *end != '\0' || id == 0) {
    fprintf(stderr, "window_state: '%s' is not a window id\n", argv[2]);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "window_state: cannot open the display (is DISPLAY set?)\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window window = (Window)id;
  int ok;
  if (strcmp(argv[1], "iconify") == 0) {
    ok = XIconifyWindow(display, window, screen) != 0;
  } else {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; /* source: a pager, which the window manager always obeys */
    event.xclient.data.l[1] = CurrentTime;
    ok = XSendEvent(display, RootWindow(display, screen), False,
                    SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  }
  XSync(display, False);
  XCloseDisplay(display);
  if (!ok) {
    fprintf(stderr, "window_state: could not send the %s request\n", argv[1]);
    return 1;
  }
  return 0;
}
