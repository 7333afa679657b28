// Every window the shell creates wears the context's default window icon.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desk/app.h"
#include "src/context/product.h"
#include "tests/fixtures/shell_app_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The icon of the toplevel with this title, as top-down RGBA rows; empty
// when it has none.
Bytes icon_of(const char* title, int& width, int& height) {
  // The result stays empty, and width and height stay as the caller set them, when no toplevel has
  // the title or its icon is not four-channel RGBA.
  Bytes pixels;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    GtkWindow* window = GTK_WINDOW(it->data);
    if (g_strcmp0(gtk_window_get_title(window), title) != 0) continue;
    GdkPixbuf* icon = gtk_window_get_icon(window);  // not a new reference
    // A matching window whose icon is missing or has no alpha channel ends the search, so the
    // caller sees an empty result.
    if (!icon || gdk_pixbuf_get_n_channels(icon) != 4) break;
    width = gdk_pixbuf_get_width(icon);
    height = gdk_pixbuf_get_height(icon);
    // Rows can be padded past width * 4 bytes, so only the first width * 4 bytes of each row are
    // copied; a 16 by 16 icon yields 16 rows of 64 bytes, 1024 in all.
    const int stride = gdk_pixbuf_get_rowstride(icon);
    const guint8* data = gdk_pixbuf_read_pixels(icon);
    for (int y = 0; y < height; ++y)
      pixels.insert(pixels.end(), data + y * stride, data + y * stride + width * 4);
  }
  // This frees only the list cells, not the windows they point to.
  g_list_free(toplevels);
  return pixels;
}

TEST(WindowIcon, EveryWindowShowsTheDefaultWindowIcon) {
  shell_test::private_home();
  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.window-icon-test";
  desk::WindowEntry first = shell_test::blank_window("main");
  first.title = "first";
  desk::WindowEntry second = shell_test::blank_window("other");
  second.title = "second";
  context.configuration.app.windows = {first, second};
  // The same helper supplies the expected image after the run, so both sides describe one icon.
  context.default_window_icon = twk::default_window_icon();

  struct Seen {
    int width = 0, height = 0;
    Bytes pixels;
  } seen[2];
  desk::Builder builder;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    seen[0].pixels = icon_of("first", seen[0].width, seen[0].height);
    seen[1].pixels = icon_of("second", seen[1].width, seen[1].height);
    // Exiting with 0 makes run below return 0, which the test checks.
    app.exit(0);
    return std::nullopt;
  });
  std::string error;
  std::unique_ptr<desk::App> app = builder.build(std::move(context), error);
  ASSERT_TRUE(app) << error;
  EXPECT_EQ(app->run([](desk::App&, desk::RunEvent) {}), 0);

  const desk::Image want = twk::default_window_icon();
  for (const Seen& s : seen) {
    // With 16 by 16 RGBA, the pixel rows must add up to exactly 1024 bytes matching the expected
    // rgba data.
    EXPECT_EQ(s.width, 16);
    EXPECT_EQ(s.height, 16);
    EXPECT_EQ(s.pixels, Bytes(want.rgba.begin(), want.rgba.end()));
  }
}

TEST(WindowIcon, NoneWithoutOne) {
  shell_test::private_home();
  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.window-icon-test";
  desk::WindowEntry entry = shell_test::blank_window();
  entry.title = "plain";
  // No default_window_icon is set, unlike the test above.
  context.configuration.app.windows = {entry};

  // Starts true so the check fails if the setup callback never runs.
  bool has_icon = true;
  desk::Builder builder;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    int w = 0, h = 0;
    has_icon = !icon_of("plain", w, h).empty();
    app.exit(0);
    return std::nullopt;
  });
  std::string error;
  std::unique_ptr<desk::App> app = builder.build(std::move(context), error);
  ASSERT_TRUE(app) << error;
  EXPECT_EQ(app->run([](desk::App&, desk::RunEvent) {}), 0);
  EXPECT_FALSE(has_icon);
}

}  // namespace
