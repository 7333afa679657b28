// Saves what the X display shows as a PNG file, for scripts/run under Xvfb.
//
//   screenshot FILE.png      (on $DISPLAY)
//
// It reads the root window through GDK, which the host already links, so
// taking a picture needs no program that setup-deps does not install.
#include <gdk/gdk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screenshot FILE.png\n");
    return 2;
  }
  const char* file = argv[1];
  gdk_set_allowed_backends("x11");
  int none = 0;
  if (!gdk_init_check(&none, nullptr)) {
    std::fprintf(stderr, "screenshot: cannot open the X display \"%s\"\n",
                 g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                  gdk_window_get_height(root));
  if (!picture) {
    std::fprintf(stderr, "screenshot: the display gave no picture of its root window\n");
    return 1;
  }
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(picture, file, "png", &error, nullptr);
  g_object_unref(picture);
  if (!saved) {
    std::fprintf(stderr, "screenshot: cannot write %s: %s\n", file, error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
