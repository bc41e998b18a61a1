/* A real mouse for the window tests, through the XTest extension (the X server sees the same
 * events a pointing device gives, so the window manager and the input shape take part):
 *
 *   pointer drag X1 Y1 X2 Y2   press button 1 at (X1, Y1), move in small steps to (X2, Y2),
 *                              release there
 *   pointer click X Y          press and release button 1 at (X, Y)
 *   pointer catch X Y W H      map a plain window at (X, Y), W x H, at the bottom of the stack
 *                              (below every other window), print "ready" and then one line
 *                              "press X Y" (window coordinates) for each button press it gets;
 *                              runs until killed
 *
 * Coordinates are the screen's. Exits 0 once the events are sent. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static int number(const char* text, int* out) {
  char* end = NULL;
  const long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < -100000 || value > 100000) return 0;
  *out = (int)value;
  return 1;
}

static void move_to(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

static void button(Display* display, int down) {
  XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
  XFlush(display);
}

static int drag(Display* display, int x1, int y1, int x2, int y2) {
  move_to(display, x1, y1);
  pause_ms(150);
  button(display, 1);
  /* The page asks the host to start the move when it sees the press; the window manager then
   * follows the pointer. Steps as a hand gives them, with time for both to react. */
  pause_ms(300);
  const int steps = 20;
  for (int i = 1; i <= steps; i++) {
    move_to(display, x1 + (x2 - x1) * i / steps, y1 + (y2 - y1) * i / steps);
    pause_ms(25);
  }
  pause_ms(200);
  button(display, 0);
  XSync(display, False);
  return 0;
}

static int click(Display* display, int x, int y) {
  move_to(display, x, y);
  pause_ms(150);
  button(display, 1);
  pause_ms(60);
  button(display, 0);
  XSync(display, False);
  return 0;
}

static int catch_presses(Display* display, int x, int y, int width, int height) {
  XSetWindowAttributes attributes;
  memset(&attributes, 0, sizeof attributes);
  /* Not managed by the window manager: stays exactly where it is put, and below the others. */
  attributes.override_redirect = True;
  attributes.background_pixel = 0x2060a0;
  attributes.event_mask = ButtonPressMask | ExposureMask;
  const Window window = XCreateWindow(
      display, DefaultRootWindow(display), x, y, (unsigned)width, (unsigned)height, 0,
      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
      &attributes);
  XMapWindow(display, window);
  XLowerWindow(display, window);
  XSync(display, False);
  printf("ready 0x%lx\n", (unsigned long)window);
  fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == ButtonPress) {
      printf("press %d %d\n", event.xbutton.x, event.xbutton.y);
      fflush(stdout);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  int v[4] = {0, 0, 0, 0};
  const char* mode = argc > 1 ? argv[1] : "";
  const int wanted = strcmp(mode, "click") == 0 ? 2 : 4;
  int ok = (strcmp(mode, "drag") == 0 || strcmp(mode, "click") == 0 ||
            strcmp(mode, "catch") == 0) &&
           argc == 2 + wanted;
  for (int i = 0; ok && i < wanted; i++) ok = number(argv[2 + i], &v[i]);
  if (!ok) {
    fprintf(stderr, "usage: %s drag X1 Y1 X2 Y2 | click X Y | catch X Y W H\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "pointer: cannot open the display (is DISPLAY set?)\n");
    return 1;
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    fprintf(stderr, "pointer: the X server has no XTest extension\n");
    return 1;
  }
  int status;
  if (strcmp(mode, "drag") == 0) {
    status = drag(display, v[0], v[1], v[2], v[3]);
  } else if (strcmp(mode, "click") == 0) {
    status = click(display, v[0], v[1]);
  } else {
    status = catch_presses(display, v[0], v[1], v[2], v[3]);
  }
  XCloseDisplay(display);
  return status;
}
