/* Watches the X screen as the user sees it (what the compositor put on the root window) and says
 * when a new window first shows on it and when that window first shows a page's pixels:
 *
 *   pebblet_paint_watch OUT_DIR [TIMEOUT_MS]
 *
 * It captures the screen once at its start (the empty desktop), prints "ready" and then polls the
 * screen as fast as it can. Each sampled pixel that differs from that first picture counts as
 * covered by the new window. It prints, as the events happen, with the wall time in milliseconds
 * since the epoch:
 *
 *   shown   EPOCH_MS COVERED COLOURS   the first picture where a part of the window's area changed;
 *   painted EPOCH_MS COVERED COLOURS   the first picture where that area holds a drawn page: at
 *                                      least kPaintedColours distinct colours (text and its edge
 *                                      smoothing), where a blank, black or single-colour frame has
 *                                      one.
 *
 * and, once it has seen the page, saves every distinct picture from "shown" on as
 * OUT_DIR/frame-NN.png (at most kMaxFrames, the last one the painted page), cut to the area that
 * changed, so that a person can look at what was on the screen before the page. The pictures are
 * kept in memory until then: saving one takes longer than a poll. Exit status 0 once "painted" is
 * seen, 1 on a timeout (default 60000 ms) or failure, 2 on bad usage. Used by
 * bench/first_start.mjs. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

enum {
  kStep = 4, /* every 4th pixel of every 4th row: a 380x520 window is ~12000 samples */
  /* ~2.5 % of the window's area changed. Pebblet's window is transparent: until the avatar is
     drawn, its page shows only the composer row and the buttons above it (~10 % of the area). */
  kShownSamples = 300,
  kPaintedColours = 8, /* a page with text has dozens; a blank frame has one */
  kMaxFrames = 40,
};

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

static XImage* grab(Display* display, Window root, int width, int height) {
  return XGetImage(display, root, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
}

/* Samples that differ from `base`, and how many distinct colours they hold (counted up to 64). */
static void compare(XImage* base, XImage* shot, int width, int height, int* covered, int* colours) {
  unsigned long seen[64];
  int n = 0;
  int changed = 0;
  for (int y = 0; y < height; y += kStep) {
    for (int x = 0; x < width; x += kStep) {
      unsigned long pixel = XGetPixel(shot, x, y);
      if (pixel == XGetPixel(base, x, y)) continue;
      changed++;
      if (n < 64) {
        int known = 0;
        for (int i = 0; i < n && !known; i++) known = seen[i] == pixel;
        if (!known) seen[n++] = pixel;
      }
    }
  }
  *covered = changed;
  *colours = n;
}

/* Whether two pictures differ anywhere on the sample grid. */
static int differs(XImage* a, XImage* b, int width, int height) {
  for (int y = 0; y < height; y += kStep)
    for (int x = 0; x < width; x += kStep)
      if (XGetPixel(a, x, y) != XGetPixel(b, x, y)) return 1;
  return 0;
}

typedef struct {
  int x0, y0, x1, y1;
} Box;

/* The area where `shot` differs from `base` (on the sample grid, widened by one step). */
static Box changed_box(XImage* base, XImage* shot, int width, int height) {
  Box box = {width, height, 0, 0};
  for (int y = 0; y < height; y += kStep) {
    for (int x = 0; x < width; x += kStep) {
      if (XGetPixel(shot, x, y) == XGetPixel(base, x, y)) continue;
      if (x < box.x0) box.x0 = x;
      if (y < box.y0) box.y0 = y;
      if (x > box.x1) box.x1 = x;
      if (y > box.y1) box.y1 = y;
    }
  }
  box.x0 = box.x0 >= kStep ? box.x0 - kStep : 0;
  box.y0 = box.y0 >= kStep ? box.y0 - kStep : 0;
  box.x1 = box.x1 + kStep < width ? box.x1 + kStep : width - 1;
  box.y1 = box.y1 + kStep < height ? box.y1 + kStep : height - 1;
  return box;
}

static int save_png(XImage* image, Box box, const char* dir, const char* name) {
  const int width = box.x1 - box.x0 + 1;
  const int height = box.y1 - box.y0 + 1;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (pixbuf == NULL) return 0;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      unsigned long p = XGetPixel(image, box.x0 + x, box.y0 + y);
      guchar* out = pixels + y * stride + x * 3;
      out[0] = (guchar)((p & image->red_mask) >> 16);
      out[1] = (guchar)((p & image->green_mask) >> 8);
      out[2] = (guchar)(p & image->blue_mask);
    }
  }
  char* path = g_build_filename(dir, name, NULL);
  GError* error = NULL;
  int ok = gdk_pixbuf_save(pixbuf, path, "png", &error, NULL);
  if (!ok) {
    fprintf(stderr, "paint_watch: saving %s failed: %s\n", path, error->message);
    g_error_free(error);
  }
  g_free(path);
  g_object_unref(pixbuf);
  return ok;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s OUT_DIR [TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  const char* dir = argv[1];
  const double timeout = argc == 3 ? atof(argv[2]) : 60000.0;
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "paint_watch: cannot open the display (is DISPLAY set?)\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  /* The 24-bit TrueColor screen of the test session: red, green, blue in bits 23-0. */
  XImage* base = grab(display, root, width, height);
  if (base == NULL || base->red_mask != 0xff0000 || base->blue_mask != 0xff) {
    fprintf(stderr, "paint_watch: needs a 24-bit TrueColor screen\n");
    return 1;
  }
  printf("ready %.1f\n", now_ms());
  fflush(stdout);

  const double deadline = now_ms() + timeout;
  XImage* frames[kMaxFrames];
  int kept = 0;
  int shown = 0;
  while (now_ms() < deadline) {
    XImage* shot = grab(display, root, width, height);
    const double at = now_ms();
    if (shot == NULL) {
      fprintf(stderr, "paint_watch: capturing the screen failed\n");
      return 1;
    }
    int covered = 0;
    int colours = 0;
    compare(base, shot, width, height, &covered, &colours);
    if (!shown && covered >= kShownSamples) {
      shown = 1;
      printf("shown %.1f %d %d\n", at, covered, colours);
      fflush(stdout);
    }
    const int painted = shown && colours >= kPaintedColours && covered >= kShownSamples;
    if (shown && (kept == 0 || differs(frames[kept - 1], shot, width, height))) {
      /* The painted page always takes the last place. */
      if (kept == kMaxFrames) {
        kept--;
        XDestroyImage(frames[kept]);
      }
      frames[kept++] = shot;
    } else {
      XDestroyImage(shot);
    }
    if (painted) {
      printf("painted %.1f %d %d\n", at, covered, colours);
      fflush(stdout);
      const Box box = changed_box(base, frames[kept - 1], width, height);
      for (int i = 0; i < kept; i++) {
        char name[32];
        snprintf(name, sizeof name, "frame-%02d.png", i);
        save_png(frames[i], box, dir, name);
      }
      return 0;
    }
  }
  fprintf(stderr, "paint_watch: no page was painted within %.0f ms\n", timeout);
  return 1;
}
