/*
 * Tests decode_png three ways. The embedded tray icon decodes to a 44×44 image of white pixels on
 * transparency. An image without alpha, encoded by gdk-pixbuf itself, decodes to tightly packed
 * opaque RGBA. Byte strings that are not a complete PNG are refused with a non-empty error.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <embedded/twk_embedded.h>

#include <vector>

#include "desk/modules/image.h"

namespace {

// PNG bytes of a pixbuf, written by gdk-pixbuf itself.
std::vector<unsigned char> encode(GdkPixbuf* pixbuf) {
  gchar* buffer = nullptr;
  gsize size = 0;
  // EXPECT rather than ASSERT, since ASSERT cannot return from a function that yields a value. On
  // failure the buffer stays null and the size zero, so the vector comes out empty.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  std::vector<unsigned char> bytes(buffer, buffer + size);
  g_free(buffer);
  return bytes;
}

TEST(DecodePngTest, TrayImageIsAWhiteGlyphOnTransparency) {
  desk::RgbaImage image;
  std::string error;
  ASSERT_TRUE(desk::decode_png({twk_tray_png, twk_tray_png_size}, image, error)) << error;
  ASSERT_EQ(image.width, 44u);
  ASSERT_EQ(image.height, 44u);
  ASSERT_EQ(image.rgba.size(), 44u * 44u * 4u);
  std::size_t visible = 0;
  // Steps one pixel (four bytes) at a time; byte i+3 is alpha. Only visible pixels must be white;
  // the colour of transparent ones is not checked.
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    if (image.rgba[i + 3] == 0) continue;
    ++visible;
    EXPECT_EQ(image.rgba[i], 255);
    EXPECT_EQ(image.rgba[i + 1], 255);
    EXPECT_EQ(image.rgba[i + 2], 255);
  }
  // Requiring more than 100 of the 1936 pixels to be visible keeps a fully transparent image from
  // passing the loop above vacuously.
  EXPECT_GT(visible, 100u);
  // The corners and the border around the frame are empty.
  for (std::uint32_t at : {0u, 43u, 44u * 43u, 44u * 44u - 1u, 44u * 4u + 4u})
    EXPECT_EQ(image.rgba[at * 4 + 3], 0) << at;
}

TEST(DecodePngTest, ImagesWithoutAlphaComeOutOpaqueRowByRow) {
  // Width 3 makes gdk-pixbuf pad its RGB rows; the output must not be.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  // The pixbuf has no alpha, so the fill's low byte is dropped and every pixel becomes 0x11, 0x22,
  // 0x33.
  gdk_pixbuf_fill(pixbuf, 0x11223300);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // Row 1 starts at byte `stride`; with 3 bytes per pixel, byte 6 is the red channel of pixel 2.
  pixels[stride + 6] = 0xaa;  // last pixel of the second row: red
  std::vector<unsigned char> bytes = encode(pixbuf);
  g_object_unref(pixbuf);

  desk::RgbaImage image;
  std::string error;
  ASSERT_TRUE(desk::decode_png(bytes, image, error)) << error;
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {0x11, 0x22, 0x33, 0xff});
  // Row 1, column 2 is pixel 1*3+2 = 5, whose red byte in packed RGBA is at 5*4 = 20. The 0xff
  // alpha is what decode_png adds.
  expected[20] = 0xaa;
  EXPECT_EQ(image.rgba, expected);
}

TEST(DecodePngTest, RefusesWhatIsNotAWholePng) {
  // Half the file keeps a valid signature, but the chunk walk runs out of bytes before IEND.
  std::vector<unsigned char> truncated(twk_tray_png, twk_tray_png + twk_tray_png_size / 2);
  // The empty case is shorter than the signature, and the nine ASCII bytes fail the signature
  // comparison.
  const std::vector<unsigned char> cases[] = {
      {},
      {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'},
      truncated,
  };
  for (const auto& bytes : cases) {
    desk::RgbaImage image;
    std::string error;
    EXPECT_FALSE(desk::decode_png(bytes, image, error)) << bytes.size();
    EXPECT_FALSE(error.empty()) << bytes.size();
  }
}

}  // namespace
