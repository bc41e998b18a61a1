/* Paints the X root window (the desktop behind every window) one solid colour, in a way that a
 * compositor shows it:
 *
 *   paint_root '#rrggbb'
 *
 * `xsetroot -solid` only sets the root's background pixel, which xcompmgr ignores (it paints its
 * own grey unless a background pixmap is published). So this sets a pixmap, announces it in the
 * _XROOTPMAP_ID / ESETROOT_PMAP_ID properties that compositors read, and keeps it alive after
 * exit (RetainPermanent), as desktop background setters do. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s '#rrggbb'\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "paint_root: cannot open the display (is DISPLAY set?)\n");
    return 1;
  }
  int screen = DefaultScreen(display);
  Window root = RootWindow(display, screen);
  Colormap colormap = DefaultColormap(display, screen);
  XColor colour;
  if (!XParseColor(display, colormap, argv[1], &colour) ||
      !XAllocColor(display, colormap, &colour)) {
    fprintf(stderr, "paint_root: '%s' is not a colour\n", argv[1]);
    XCloseDisplay(display);
    return 2;
  }

  /* A 1x1 pixmap is enough: both the X server and the compositor tile the background. */
  Pixmap pixmap = XCreatePixmap(display, root, 1, 1, (unsigned)DefaultDepth(display, screen));
  GC gc = XCreateGC(display, pixmap, 0, NULL);
  XSetForeground(display, gc, colour.pixel);
  XFillRectangle(display, pixmap, gc, 0, 0, 1, 1);
  XFreeGC(display, gc);

  XSetWindowBackgroundPixmap(display, root, pixmap);
  XClearWindow(display, root);
  const char* properties[] = {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"};
  for (size_t i = 0; i < sizeof properties / sizeof properties[0]; ++i) {
    Atom atom = XInternAtom(display, properties[i], False);
    XChangeProperty(display, root, atom, XA_PIXMAP, 32, PropModeReplace,
                    (const unsigned char*)&pixmap, 1);
  }
  XSetCloseDownMode(display, RetainPermanent);
  XCloseDisplay(display);
  return 0;
}
