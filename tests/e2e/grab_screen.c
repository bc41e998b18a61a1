/* Captures the whole X screen as the user would see it (what the compositor put on the root window)
 * into a PNG file and prints the colour of the requested pixels, one line per point:
 *
 *   grab_screen OUT.png [X Y]...   →   "X Y #rrggbb"
 *
 * Used by the end-to-end tests to check that the transparent window really shows what lies behind
 * it. Exit status 0 on success, 1 on any failure (message on stderr), 2 on bad usage. */
#include <errno.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <stdio.h>
#include <stdlib.h>

static int parse_coordinate(const char* text, int limit, int* out) {
  char* end = NULL;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value >= limit) return 0;
  *out = (int)value;
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    fprintf(stderr, "usage: %s OUT.png [X Y]...\n", argv[0]);
    return 2;
  }
  if (!gdk_init_check(&argc, &argv)) {
    fprintf(stderr, "grab_screen: cannot open the display (is DISPLAY set?)\n");
    return 1;
  }

  GdkWindow* root = gdk_get_default_root_window();
  int width = gdk_window_get_width(root);
  int height = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (shot == NULL) {
    fprintf(stderr, "grab_screen: capturing the root window failed\n");
    return 1;
  }

  int status = 0;
  GError* error = NULL;
  if (!gdk_pixbuf_save(shot, argv[1], "png", &error, NULL)) {
    fprintf(stderr, "grab_screen: saving %s failed: %s\n", argv[1], error->message);
    g_error_free(error);
    status = 1;
  }

  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot);
  int channels = gdk_pixbuf_get_n_channels(shot);
  for (int i = 2; i + 1 < argc && status == 0; i += 2) {
    int x = 0;
    int y = 0;
    if (!parse_coordinate(argv[i], width, &x) || !parse_coordinate(argv[i + 1], height, &y)) {
      fprintf(stderr, "grab_screen: point (%s, %s) is not on the %dx%d screen\n", argv[i],
              argv[i + 1], width, height);
      status = 2;
      break;
    }
    const guchar* p = pixels + (size_t)y * (size_t)stride + (size_t)x * (size_t)channels;
    printf("%d %d #%02x%02x%02x\n", x, y, p[0], p[1], p[2]);
  }

  g_object_unref(shot);
  return status;
}
