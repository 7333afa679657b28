/*
 * Tests the product record, the default window icon and the icon files in the source tree. Small
 * readers pull little-endian (le) and big-endian (be32) integers out of byte vectors through
 * bounds-checked at(), while png_header and ico_entries parse just enough of the PNG and ICO
 * layouts to check sizes and formats. The window icon is compared pixel by pixel with the 16-pixel
 * image read straight from icons/icon.ico, after that image's bottom-up BGRA rows are turned into
 * top-down RGBA.
 */
#include "src/context/product.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "src/context/context.h"

namespace twk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// EXPECT rather than ASSERT: a missing file records a failure and the empty vector lets the caller
// carry on.
Bytes read_source_file(const std::string& relative) {
  std::ifstream in(std::string(TWK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads n bytes starting at at, with the least significant byte first; bytes 10 00 with n = 2 give
// 16.
std::uint32_t le(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b.at(at)} << 24) | (std::uint32_t{b.at(at + 1)} << 16) |
         (std::uint32_t{b.at(at + 2)} << 8) | b.at(at + 3);
}

struct PngHeader {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour_type = 0;
};

// The image header of a PNG (signature, then IHDR first).
PngHeader png_header(const Bytes& b, std::size_t at = 0) {
  static const std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 33 bytes span the 8-byte signature, the 4-byte length, the "IHDR" tag, 13 bytes of data and a
  // 4-byte CRC.
  EXPECT_GE(b.size(), at + 33);
  // Returns a zeroed header when the data is too short, so the callers' size checks fail instead
  // of reading past the end.
  if (b.size() < at + 33) return {};
  EXPECT_TRUE(std::equal(std::begin(kSignature), std::end(kSignature), b.begin() + at));
  EXPECT_EQ(std::string(b.begin() + at + 12, b.begin() + at + 16), "IHDR");
  // Width and height are big-endian at 16 and 20; bit depth and colour type are the bytes at 24
  // and 25.
  return {be32(b, at + 16), be32(b, at + 20), b[at + 24], b[at + 25]};
}

struct IcoEntry {
  std::uint32_t width, height, colours, reserved, planes, bits, bytes, offset;
};

std::vector<IcoEntry> ico_entries(const Bytes& ico) {
  std::vector<IcoEntry> entries;
  // The image count is the 2-byte field at offset 4; the 16-byte directory entries start at offset
  // 6.
  for (std::uint32_t i = 0; i < le(ico, 4, 2); ++i) {
    const std::size_t at = 6 + 16 * i;
    entries.push_back({le(ico, at, 1), le(ico, at + 1, 1), le(ico, at + 2, 1), le(ico, at + 3, 1),
                       le(ico, at + 4, 2), le(ico, at + 6, 2), le(ico, at + 8, 4),
                       le(ico, at + 12, 4)});
  }
  return entries;
}

TEST(ProductInfo, Values) {
  const desk::ProductInfo info = product_info();
  EXPECT_EQ(info.name, "Tarnwick");
  EXPECT_EQ(info.version, (desk::SemVer{1, 1, 0, {}, {}}));
  EXPECT_EQ(info.version.text(), "1.1.0");
  EXPECT_EQ(info.authors, "TWK Team");
  EXPECT_EQ(info.description, "Centralized SSH credential management desktop app");
  EXPECT_EQ(info.package_name, "tarnwick");
  // The fixed texts are borrowed: every record points at the same bytes.
  EXPECT_EQ(info.authors.data(), product_info().authors.data());
  EXPECT_EQ(info.package_name.data(), product_info().package_name.data());
}

TEST(ProductInfo, VersionComparesAsOnePointOne) {
  const desk::SemVer version = product_info().version;
  // The comparisons are numeric per field and rank a pre-release below its release, so 1.10.0 is
  // greater and 1.1.0-rc.1 is smaller.
  EXPECT_GT(version, *desk::parse_semver("1.0.9"));
  EXPECT_GT(version, *desk::parse_semver("1.1.0-rc.1"));
  EXPECT_LT(version, *desk::parse_semver("1.1.1"));
  EXPECT_LT(version, *desk::parse_semver("1.10.0"));
}

TEST(ProductInfo, TheContextCarriesItAndAgreesWithTheConfiguration) {
  const desk::EmbeddedContext context = build_app_context(embedded_assets());
  EXPECT_EQ(context.product, product_info());
  EXPECT_EQ(context.product.name, context.configuration.product_name);
  EXPECT_EQ(context.product.version.text(), context.configuration.version);
  ASSERT_TRUE(context.default_window_icon.has_value());
  // Equal data pointers show that the context holds a view of the constant pixels, not a copy.
  EXPECT_EQ(context.default_window_icon->rgba.data(), default_window_icon().rgba.data());
  EXPECT_FALSE(context.app_icon.has_value());
  EXPECT_FALSE(context.tray_icon.has_value());
}

TEST(DefaultWindowIcon, IsTheIconFilesSixteenPixelImage) {
  const Bytes ico = read_source_file("icons/icon.ico");
  const std::vector<IcoEntry> entries = ico_entries(ico);
  ASSERT_FALSE(entries.empty());
  const IcoEntry& small = entries[0];
  ASSERT_EQ(small.width, 16u);
  ASSERT_EQ(small.height, 16u);
  // The first four bytes of the bitmap give its header size, so pixels points just past that
  // header.
  const std::size_t pixels = small.offset + le(ico, small.offset, 4);  // past the header

  // Bottom-up rows of blue, green, red, alpha to top-down RGBA.
  Bytes want;
  for (std::size_t y = 0; y < 16; ++y) {
    for (std::size_t x = 0; x < 16; ++x) {
      // Row y of the output reads stored row 15 - y; for x = 1 and y = 0 the offset is (15 * 16 +
      // 1) * 4 = 964.
      const std::size_t at = pixels + ((15 - y) * 16 + x) * 4;
      // Puts the stored blue, green, red and alpha bytes into red, green, blue, alpha order.
      want.insert(want.end(), {ico.at(at + 2), ico.at(at + 1), ico.at(at), ico.at(at + 3)});
    }
  }
  const desk::Image icon = default_window_icon();
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.rgba.size(), 1024u);
  EXPECT_EQ(Bytes(icon.rgba.begin(), icon.rgba.end()), want);
  // The emblem's navy reaches the middle of the top row; it is not blank.
  EXPECT_EQ(Bytes(icon.rgba.begin() + 7 * 4, icon.rgba.begin() + 8 * 4),
            (Bytes{0x0f, 0x17, 0x2a, 0xff}));
}

TEST(Icons, IconFileHoldsSixImagesInTheirFormats) {
  const Bytes ico = read_source_file("icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);  // an icon, not a cursor
  const std::vector<IcoEntry> entries = ico_entries(ico);
  ASSERT_EQ(entries.size(), 6u);

  const std::uint32_t sides[] = {16, 24, 32, 48, 64, 256};
  for (std::size_t i = 0; i < 6; ++i) {
    const IcoEntry& e = entries[i];
    const std::uint32_t side = sides[i];
    SCOPED_TRACE(side);
    EXPECT_EQ(e.width, side == 256 ? 0u : side);  // 256 is recorded as 0
    EXPECT_EQ(e.height, side == 256 ? 0u : side);
    EXPECT_EQ(e.colours, 0u);
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.planes, 1u);
    EXPECT_EQ(e.bits, 32u);
    ASSERT_LE(std::size_t{e.offset} + e.bytes, ico.size());
    if (side == 256) {
      const PngHeader png = png_header(ico, e.offset);
      EXPECT_EQ(png.width, 256u);
      EXPECT_EQ(png.height, 256u);
      EXPECT_EQ(png.depth, 8);
      EXPECT_EQ(png.colour_type, 6);  // RGBA
      continue;
    }
    // A 32-bit bitmap: 40-byte header, height doubled for the mask, no
    // compression, then the colour rows and a 1-bit AND mask.
    EXPECT_EQ(le(ico, e.offset, 4), 40u);
    EXPECT_EQ(le(ico, e.offset + 4, 4), side);
    EXPECT_EQ(le(ico, e.offset + 8, 4), 2 * side);
    EXPECT_EQ(le(ico, e.offset + 12, 2), 1u);
    EXPECT_EQ(le(ico, e.offset + 14, 2), 32u);
    EXPECT_EQ(le(ico, e.offset + 16, 4), 0u);
    // Each mask row of one bit per pixel is rounded up to a whole number of 4-byte words: side 16
    // gives 4, side 24 gives 4, side 48 gives 8.
    const std::size_t mask_stride = (side + 31) / 32 * 4;
    // For side 16 this is 40 + 1024 + 4 * 16 = 1128 bytes.
    ASSERT_EQ(e.bytes, 40 + side * side * 4 + mask_stride * side);
    // The mask is set exactly where the colour rows are fully transparent.
    const std::size_t colours = e.offset + 40;
    const std::size_t mask = colours + side * side * 4;
    for (std::size_t y = 0; y < side; ++y) {
      for (std::size_t x = 0; x < side; ++x) {
        const bool transparent = ico[colours + (y * side + x) * 4 + 3] == 0;
        // The mask bits run most significant first, so x = 0 is bit 7 of byte x / 8.
        const bool masked = (ico[mask + y * mask_stride + x / 8] >> (7 - x % 8)) & 1;
        ASSERT_EQ(masked, transparent) << x << "," << y;
      }
    }
  }
}

TEST(Icons, BundleIconsExistInTheirSizes) {
  const desk::EmbeddedContext context = build_app_context(embedded_assets());
  for (const std::string& path : context.configuration.bundle.icon)
    EXPECT_FALSE(read_source_file(path).empty()) << path;

  const struct {
    const char* path;
    std::uint32_t side;
  } pngs[] = {
      {"icons/16x16.png", 16},       {"icons/24x24.png", 24}, {"icons/32x32.png", 32},
      {"icons/48x48.png", 48},       {"icons/64x64.png", 64}, {"icons/128x128.png", 128},
      {"icons/128x128@2x.png", 256},
  };
  for (const auto& p : pngs) {
    SCOPED_TRACE(p.path);
    const PngHeader png = png_header(read_source_file(p.path));
    EXPECT_EQ(png.width, p.side);
    EXPECT_EQ(png.height, p.side);
    EXPECT_EQ(png.depth, 8);
    EXPECT_EQ(png.colour_type, 6);
  }
}

TEST(Icons, IcnsChunksArePngsOfTheirTypesSize) {
  const Bytes icns = read_source_file("icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  // The big-endian length at offset 4 covers the whole file.
  EXPECT_EQ(be32(icns, 4), icns.size());
  const std::map<std::string, std::uint32_t> side_of = {
      {"icp4", 16},  {"icp5", 32}, {"icp6", 64}, {"ic07", 128},
      {"ic08", 256}, {"ic11", 32}, {"ic12", 64}, {"ic13", 256},
  };
  std::vector<std::string> types;
  std::size_t at = 8;
  // Each chunk is a 4-byte type and a 4-byte big-endian length that counts these 8 header bytes,
  // so a length of at least 8 keeps at moving forward.
  while (at < icns.size()) {
    ASSERT_LE(at + 8, icns.size());
    const std::string type(icns.begin() + static_cast<std::ptrdiff_t>(at),
                           icns.begin() + static_cast<std::ptrdiff_t>(at + 4));
    const std::uint32_t length = be32(icns, at + 4);
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size()) << type;
    ASSERT_TRUE(side_of.contains(type)) << type;
    const PngHeader png = png_header(icns, at + 8);
    EXPECT_EQ(png.width, side_of.at(type)) << type;
    EXPECT_EQ(png.height, side_of.at(type)) << type;
    types.push_back(type);
    at += length;
  }
  // Requires as many chunks as there are types listed in side_of.
  EXPECT_EQ(types.size(), side_of.size());
}

}  // namespace
}  // namespace twk
