// Images through the real bridge: a page at http://127.0.0.1:PORT in `main`
// makes images from RGBA bytes, from the project's icon files and from
// bytes that are no image, and closes them.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>

#include "tests/fixtures/page_script.h"

namespace {

using nlohmann::json;
using shell_test::PageScript;

// Each call's answer is stored in r and posted once as result; the checks below read each as an
// {ok, value} pair. The rgba array is a 2 x 2 image at 4 bytes per pixel: red, green, blue, then
// white at alpha 128, so 16 bytes.
const char* const kScript = R"js(
async function bytes(path) {
  return Array.from(new Uint8Array(await (await fetch(path)).arrayBuffer()));
}
(async () => {
  const r = {};
  const rgba = [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128];
  r.made = await call('plugin:image|new', { rgba, width: 2, height: 2 });
  r.size = await call('plugin:image|size', { rid: r.made.value });
  r.rgba = await call('plugin:image|rgba', { rid: r.made.value });
  const ico = await bytes('/icon.ico');
  r.ico = await call('plugin:image|from_bytes', { bytes: ico });
  r.ico_size = await call('plugin:image|size', { rid: r.ico.value });
  r.png = await call('plugin:image|from_bytes', { bytes: await bytes('/tray.png') });
  r.png_size = await call('plugin:image|size', { rid: r.png.value });
  r.path = await call('plugin:image|from_path', { path: ICON_PATH });
  r.path_size = await call('plugin:image|size', { rid: r.path.value });
  r.truncated_ico = await call('plugin:image|from_bytes', { bytes: ico.slice(0, ico.length - 100) });
  const png = await bytes('/tray.png');
  r.truncated_png = await call('plugin:image|from_bytes', { bytes: png.slice(0, png.length - 20) });
  r.mismatch = await call('plugin:image|new', { rgba: rgba.slice(1), width: 2, height: 2 });
  r.text = await call('plugin:image|from_bytes', { bytes: await bytes('/notes.txt') });
  r.close = await call('plugin:resources|close', { rid: r.made.value });
  r.closed_size = await call('plugin:image|size', { rid: r.made.value });
  r.closed_rgba = await call('plugin:image|rgba', { rid: r.made.value });
  r.close_again = await call('plugin:resources|close', { rid: r.made.value });
  await post('result', r);
})();
)js";

TEST(ImageEndToEnd, ImagesMadeByAPageAndRefusedBytes) {
  std::string icon_png = std::string(TWK_SOURCE_DIR) + "/icons/32x32.png";
  std::string script = kScript;
  // ICON_PATH is nine characters and appears once; json::dump quotes and escapes the path so it
  // lands in the script as a valid string literal.
  script.replace(script.find("ICON_PATH"), 9, json(icon_png).dump());
  // These are the paths the page fetches, served with these bodies; notes.txt gives bytes that are
  // neither PNG nor ICO.
  PageScript page(script, {
                              {"/icon.ico", shell_test::file_bytes(TWK_SOURCE_DIR "/icons/icon.ico")},
                              {"/tray.png", shell_test::file_bytes(TWK_SOURCE_DIR "/icons/tray.png")},
                              {"/notes.txt", "just some text, not an image\n"},
                          });
  desk::EmbeddedContext context;
  // The grant lists exactly the commands the script calls.
  PageScript::grant(context, {"plugin:image|new", "plugin:image|from_bytes",
                              "plugin:image|from_path", "plugin:image|rgba", "plugin:image|size",
                              "plugin:resources|close"});
  // The run ends once the page has posted result.
  ASSERT_EQ(page.run(std::move(context), {[&](desk::App&) { return page.first("result").has_value(); }}),
            0);
  json r = *page.first("result");
  auto ok = [](const json& v) { return json{{"ok", true}, {"value", v}}; };
  auto err = [](const json& v) { return json{{"ok", false}, {"value", v}}; };
  ASSERT_EQ(r["made"]["ok"], true) << r["made"];
  EXPECT_TRUE(r["made"]["value"].is_number_integer());
  // The pixels come back byte for byte, including the partial alpha of 128 in the last pixel.
  EXPECT_EQ(r["size"], ok({{"width", 2}, {"height", 2}}));
  EXPECT_EQ(r["rgba"],
            ok(json::array({255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128})));
  // The icon file's largest picture is its 256-pixel PNG.
  EXPECT_EQ(r["ico_size"], ok({{"width", 256}, {"height", 256}})) << r["ico"];
  EXPECT_EQ(r["png_size"], ok({{"width", 44}, {"height", 44}})) << r["png"];
  EXPECT_EQ(r["path_size"], ok({{"width", 32}, {"height", 32}})) << r["path"];
  // Both cut files are still recognised by format, so they are refused as damaged or incomplete
  // rather than as unknown bytes.
  EXPECT_EQ(r["truncated_ico"], err("the ICO image is cut off or damaged"));
  EXPECT_EQ(r["truncated_png"], err("the PNG image cannot be decoded: not a complete PNG image"));
  // rgba.slice(1) drops the first byte: 15 bytes against 2 x 2 x 4 = 16.
  EXPECT_EQ(r["mismatch"], err("the image has 15 bytes, but width x height x 4 is 16"));
  EXPECT_EQ(r["text"], err("the bytes are neither a PNG nor an ICO image"));
  EXPECT_EQ(r["close"], ok(nullptr));
  // The rid is dumped as its number text, so rid 1 gives "...with rid 1"; after the close, reading
  // the image and closing it again fail alike.
  std::string gone = "there is no resource with rid " + r["made"]["value"].dump();
  EXPECT_EQ(r["closed_size"], err(gone));
  EXPECT_EQ(r["closed_rgba"], err(gone));
  EXPECT_EQ(r["close_again"], err(gone));
}

// 65 KB of PNG that decodes to 4096 x 4096 pixels, a quarter of what all
// images may hold together: four are taken, the fifth is refused.
TEST(ImageEndToEnd, LargeImagesStopAtTheirPixelBound) {
  // 4096 x 4096 is 16777216 pixels; filled with one colour it compresses to a small PNG, while
  // decoding still costs the full pixel count.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4096, 4096);
  ASSERT_NE(pixbuf, nullptr);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  std::string png(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);

  // The same bytes are decoded five times, then the first image is asked for its size.
  PageScript page(R"js(
(async () => {
  const bytes = Array.from(new Uint8Array(await (await fetch('/large.png')).arrayBuffer()));
  const made = [];
  for (let i = 0; i < 5; ++i) made.push(await call('plugin:image|from_bytes', { bytes }));
  made.push(await call('plugin:image|size', { rid: made[0].value }));
  await post('made', made);
})();
)js",
                  {{"/large.png", png}});
  desk::EmbeddedContext context;
  PageScript::grant(context, {"plugin:image|from_bytes", "plugin:image|size"});
  ASSERT_EQ(page.run(std::move(context), {[&](desk::App&) { return page.first("made").has_value(); }}),
            0);
  json made = *page.first("made");
  ASSERT_EQ(made.size(), 6u);
  // Four images hold 4 x 16777216 = 67108864 pixels, exactly the bound, so all four fit; a fifth
  // would bring the total to 83886080.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(made[i]["ok"], true) << made[i];
  EXPECT_EQ(made[4], (json{{"ok", false},
                           {"value", "the images may hold at most 67108864 pixels together (256 "
                                     "MiB of RGBA); 67108864 are held and this image has 16777216"}}));
  // The refused fifth image leaves the held ones untouched: the first still answers with its full
  // size.
  EXPECT_EQ(made[5]["value"], (json{{"width", 4096}, {"height", 4096}}));
}

}  // namespace
