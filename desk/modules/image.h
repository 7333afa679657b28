// The image module: pictures a page makes from RGBA bytes, from the bytes
// of a PNG or ICO file, or from such a file on disk, kept in the resource
// table for menus and trays to show.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desk/plugin.h"
#include "desk/resource_table.h"

namespace desk {

// A decoded image as 8-bit RGBA rows, top to bottom: what the image module
// keeps and what menus, trays and windows show.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG file's bytes. False with `error` set when it is not one.
// The toolkit provides it (desk/gtk/image_gtk.cpp).
bool decode_png(std::span<const unsigned char> bytes, RgbaImage& out, std::string& error);

}  // namespace desk

namespace desk::plugins {

// The largest image taken: a side of at most kMaxImageSide pixels and at
// most kMaxImagePixels pixels in all, so that no header can make the shell
// allocate what it cannot hold.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = 4096ull * 4096ull;
// The largest image file `from_path` reads.
inline constexpr std::uint64_t kMaxImageFile = 64ull * 1024 * 1024;

// The pixels all images hold together: 256 MiB of RGBA.
inline constexpr std::uint64_t kMaxHeldPixels = 256ull * 1024 * 1024 / 4;

// Counts the pixels the images hold. Any thread.
class PixelLedger {
 public:
  // A share of `pixels`, given back when the last holder lets go of it; null
  // with `error` set when it would take the images past kMaxHeldPixels.
  std::shared_ptr<const void> reserve(std::uint64_t pixels, std::string& error);

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> held_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

class ImageResource final : public Resource {
 public:
  explicit ImageResource(RgbaImage image, std::shared_ptr<const void> share = nullptr)
      : image(std::move(image)), share_(std::move(share)) {}
  std::string_view kind() const override { return "Image"; }
  const RgbaImage image;

 private:
  std::shared_ptr<const void> share_;  // its pixels in the ledger
};

// Called with an image's size once it is known to be within the limits
// and before anything of that size is allocated; false with `error` set
// stops the decoding.
using SizeCheck = std::function<bool(std::uint32_t width, std::uint32_t height, std::string& error)>;

// Decodes the whole of a PNG file into `out`; the toolkit provides it.
using PngDecoder =
    std::function<bool(std::span<const unsigned char>, RgbaImage& out, std::string& error)>;

// Decodes a PNG or ICO file's bytes (of an ICO, its largest picture). False
// with `error` set when the bytes are neither, are cut off, or describe an
// image larger than the limits above; `out` is then untouched.
bool decode_image(std::span<const unsigned char> bytes, const PngDecoder& decode_png,
                  RgbaImage& out, std::string& error, const SizeCheck& admit = {});

// Checks a size against the limits; false with `error` set.
bool image_size_allowed(std::uint64_t width, std::uint64_t height, std::string& error);

// The image under the rid in `key` of the call, or null with `error` set.
std::shared_ptr<ImageResource> image_arg(const ResourceTable& table, const Call& call,
                                         std::string_view key, std::string& error);

// image|new, from_bytes, from_path, rgba, size. All but `size` run on the
// application's workers: decoding and the `rgba` reply never hold the main
// thread.
Plugin image_module(std::shared_ptr<ResourceTable> table, PngDecoder decode_png);

}  // namespace desk::plugins
