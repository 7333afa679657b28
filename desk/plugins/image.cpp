/*
 * Creates, decodes and reads back RGBA images for the page, keeping each in a shared resource
 * table under a numeric id. `new` takes raw pixels, `from_bytes` takes encoded bytes, and
 * `from_path` reads a file, looking a relative path up among the application's resources; all
 * three hand the resulting RgbaImage to `answer_rid`. `rgba` and `size` find an image again
 * through `image_arg`. `decode_image` tells PNG from ICO by the leading bytes. A PNG reaches the
 * injected decoder only after `image_size_allowed` accepts the size in its header, while an ICO
 * contributes its largest entry, which is either an embedded PNG or a bitmap decoded here.
 */
#include "desk/plugins/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "desk/app.h"
#include "desk/call.h"

namespace desk::plugins {

namespace {

using json = nlohmann::json;
using Bytes = std::span<const unsigned char>;

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// These readers do no bounds check, since span indexing is unchecked; each caller in this file
// checks the span's size before reading.
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}
std::uint32_t le32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t le16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

bool is_png(Bytes bytes) {
  // True only when the data starts with all eight signature bytes.
  return bytes.size() >= kPngSignature.size() &&
         std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin());
}

bool is_ico(Bytes bytes) {
  // The header must have a zero reserved word, a type of 1 or 2, and at least one entry.
  // decode_ico relies on that entry count being non-zero.
  return bytes.size() >= 6 && le16(bytes, 0) == 0 && (le16(bytes, 2) == 1 || le16(bytes, 2) == 2) &&
         le16(bytes, 4) > 0;
}

// The size in the header is checked before the decoder sees the bytes: the
// decoder would allocate the whole picture first.
bool decode_png_checked(Bytes bytes, const PngDecoder& decode_png, RgbaImage& out,
                        std::string& error) {
  // The first chunk must be IHDR, whose big-endian width and height sit at offsets 16 and 20, both
  // read below.
  if (bytes.size() < 33 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    error = "the PNG image is cut off or damaged";
    return false;
  }
  if (!image_size_allowed(be32(bytes, 16), be32(bytes, 20), error)) return false;
  RgbaImage decoded;
  std::string reason;
  // A missing decoder is reported as "no decoder", otherwise the decoder's own reason is used;
  // `out` is written only on success.
  if (!decode_png || !decode_png(bytes, decoded, reason)) {
    error = "the PNG image cannot be decoded: " + (reason.empty() ? "no decoder" : reason);
    return false;
  }
  out = std::move(decoded);
  return true;
}

// One picture of an ICO file stored as a device-independent bitmap: the
// colour rows, then a one-bit transparency mask, both bottom up.
bool decode_dib(Bytes dib, RgbaImage& out, std::string& error) {
  auto damaged = [&] {
    error = "the ICO image is cut off or damaged";
    return false;
  };
  // 40 bytes covers every header field read below, the last being the colour count at offset 32.
  if (dib.size() < 40) return damaged();
  const std::uint32_t header = le32(dib, 0);
  const auto width = static_cast<std::int32_t>(le32(dib, 4));
  const auto twice_height = static_cast<std::int32_t>(le32(dib, 8));
  const std::uint16_t bits = le16(dib, 14);
  const std::uint32_t compression = le32(dib, 16);
  std::uint32_t colours = le32(dib, 32);
  // The stored height covers the colour rows and the mask rows together, so it must be even and
  // the picture is half of it. A negative height, meaning top-down rows, is refused.
  if (header < 40 || header > dib.size() || width <= 0 || twice_height <= 0 ||
      twice_height % 2 != 0)
    return damaged();
  // Only uncompressed rows, or 32-bit rows with bit-field masks, are accepted.
  if (compression != 0 && !(compression == 3 && bits == 32)) {
    error = "the ICO image uses a compression that is not supported";
    return false;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
    error = "the ICO image has an unsupported pixel depth";
    return false;
  }
  const std::uint32_t w = static_cast<std::uint32_t>(width);
  const std::uint32_t h = static_cast<std::uint32_t>(twice_height / 2);
  if (!image_size_allowed(w, h, error)) return false;

  std::size_t at = header;
  if (compression == 3) at += 12;  // the three colour masks; BGRA is assumed
  // For depths up to 8, a colour count of 0 means a full palette of 2^bits entries, for example 16
  // at 4 bits. Deeper pictures have no palette at all.
  if (bits <= 8 && colours == 0) colours = 1u << bits;
  if (bits > 8) colours = 0;
  if (colours > 256) return damaged();
  const std::size_t palette = at;
  at += std::size_t{colours} * 4;
  // Each row is padded to a multiple of 4 bytes: at w = 5 and 4 bits, 20 bits round up to 32,
  // giving 4 bytes. The one-bit mask rows are padded the same way.
  const std::size_t colour_stride = ((std::size_t{w} * bits + 31) / 32) * 4;
  const std::size_t mask_stride = ((std::size_t{w} + 31) / 32) * 4;
  const std::size_t colour_rows = at;
  const std::size_t mask_rows = colour_rows + colour_stride * h;
  // The palette and the whole of the mask must fit in the bitmap before any pixel is read, which
  // lets the loops below index directly.
  if (at > dib.size() || mask_rows + mask_stride * h > dib.size()) return damaged();

  RgbaImage image;
  image.width = w;
  image.height = h;
  image.rgba.resize(std::size_t{w} * h * 4);
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows are stored bottom up, so output row y comes from stored row h-1-y.
    const std::size_t row = colour_rows + colour_stride * (h - 1 - y);
    for (std::uint32_t x = 0; x < w; ++x) {
      unsigned char* p = &image.rgba[(std::size_t{y} * w + x) * 4];
      if (bits >= 24) {
        // Pixels are stored as blue, green, red (and alpha at 32 bits), and are swapped here into
        // RGBA order.
        const std::size_t px = row + std::size_t{x} * (bits / 8);
        p[0] = dib[px + 2];
        p[1] = dib[px + 1];
        p[2] = dib[px];
        p[3] = bits == 32 ? dib[px + 3] : 255;
        any_alpha = any_alpha || (bits == 32 && p[3] != 0);
      } else {
        // Indices are packed high bits first. At 4 bits, pixel x = 3 starts at bit 12, in byte 1,
        // with shift 8-4-4 = 0, which selects the low nibble.
        const std::size_t bit = std::size_t{x} * bits;
        const unsigned shift = static_cast<unsigned>(8 - bits - bit % 8);
        const unsigned index = (dib[row + bit / 8] >> shift) & ((1u << bits) - 1);
        // An index beyond the declared palette counts as damage instead of reading past the
        // palette.
        if (index >= colours) return damaged();
        const std::size_t c = palette + std::size_t{index} * 4;
        p[0] = dib[c + 2];
        p[1] = dib[c + 1];
        p[2] = dib[c];
        p[3] = 255;
      }
    }
  }
  // A 32-bit picture carries its own alpha; the others (and 32-bit ones
  // whose alpha is all zero) take it from the mask.
  if (!any_alpha) {
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::size_t row = mask_rows + mask_stride * (h - 1 - y);
      for (std::uint32_t x = 0; x < w; ++x) {
        // Mask bits are packed high bit first, and a set bit means the pixel is transparent.
        const bool transparent = (dib[row + x / 8] >> (7 - x % 8)) & 1;
        image.rgba[(std::size_t{y} * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  out = std::move(image);
  return true;
}

bool decode_ico(Bytes bytes, const PngDecoder& decode_png, RgbaImage& out, std::string& error) {
  // Called only after is_ico, so the 6-byte header is present and count is at least 1. Each
  // directory entry takes 16 bytes after that header.
  const std::size_t count = le16(bytes, 4);
  if (bytes.size() < 6 + count * 16) {
    error = "the ICO image is cut off or damaged";
    return false;
  }
  // The largest picture, and of equal ones the deepest.
  std::size_t best = count;
  std::uint64_t best_area = 0;
  unsigned best_bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + i * 16;
    const std::uint64_t size = le32(bytes, e + 8), offset = le32(bytes, e + 12);
    // Each entry's data must lie inside the file; comparing size with bytes.size() - offset avoids
    // the overflow that offset + size could produce.
    if (size == 0 || offset > bytes.size() || size > bytes.size() - offset) {
      error = "the ICO image is cut off or damaged";
      return false;
    }
    // A width or height byte of 0 stands for 256, so a 256 x 256 entry beats a 48 x 48 one.
    // Entries of equal area go to the higher bit count.
    const std::uint64_t w = bytes[e] ? bytes[e] : 256, h = bytes[e + 1] ? bytes[e + 1] : 256;
    const unsigned bits = le16(bytes, e + 6);
    if (best == count || w * h > best_area || (w * h == best_area && bits > best_bits)) {
      best = i;
      best_area = w * h;
      best_bits = bits;
    }
  }
  const std::size_t e = 6 + best * 16;
  // The first entry always wins its comparison, so best is below count, and its range was already
  // checked in the loop.
  Bytes picture = bytes.subspan(le32(bytes, e + 12), le32(bytes, e + 8));
  // An entry may hold a whole PNG, which then passes the same header size check as a plain PNG.
  if (is_png(picture)) return decode_png_checked(picture, decode_png, out, error);
  return decode_dib(picture, out, error);
}

// A list of byte values from the call; false with `error` set.
bool decode_bytes(const Call& call, std::string_view key, std::vector<unsigned char>& out,
                  std::string& error) {
  auto it = call.args().find(key);
  if (it == call.args().end()) {
    error = missing_key_text(call.command(), key);
    return false;
  }
  if (!it->is_array()) {
    error = invalid_args_text(call.command(), key, "expected a list of bytes");
    return false;
  }
  out.clear();
  out.reserve(it->size());
  for (const json& value : *it) {
    // Only integers from 0 to 255 are accepted. Floats, strings, booleans and larger or negative
    // numbers reject the whole list.
    const bool byte = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= 255
                          : value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                                value.get<std::int64_t>() <= 255;
    if (!byte) {
      error = invalid_args_text(call.command(), key, "expected a list of bytes");
      return false;
    }
    out.push_back(static_cast<unsigned char>(value.get<std::int64_t>()));
  }
  return true;
}

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Reads a whole regular file. Opened without blocking: a FIFO or a device
// named by a page must not hold the main thread.
bool read_image_file(const std::filesystem::path& path, std::vector<unsigned char>& out,
                     std::string& error) {
  const std::string shown = path.string();
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
  // the descriptor out of child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open " + shown + ": " + os_error_text(errno);
    return false;
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot read " + shown + ": " + os_error_text(errno);
    return false;
  }
  // Only regular files are read, and the size limit is applied to the size fstat reports, before
  // anything is read.
  if (!S_ISREG(st.st_mode)) {
    error = shown + " is not a file";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFile) {
    error = shown + " is too large for an image";
    return false;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // Reads until the size fstat reported or until end of file, retrying on EINTR. If the file is
  // shorter than that size, the resize after the loop trims the buffer.
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + shown + ": " + os_error_text(errno);
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

// Stores the image in the table and answers the call with the new id.
void answer_rid(ResourceTable& table, Call& call, RgbaImage image) {
  call.resolve(json(table.add(std::make_shared<ImageResource>(std::move(image)))));
}

}  // namespace

// Rejects a zero side first, then either side above kMaxImageSide or a pixel count above
// kMaxImagePixels. It is used both on header sizes before decoding and on sizes the page gives.
bool image_size_allowed(std::uint64_t width, std::uint64_t height, std::string& error) {
  if (width == 0 || height == 0) {
    error = "an image must be at least 1 x 1 pixels, not " + std::to_string(width) + " x " +
            std::to_string(height);
    return false;
  }
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels) {
    error = "an image of " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels is larger than the shell takes";
    return false;
  }
  return true;
}

bool decode_image(Bytes bytes, const PngDecoder& decode_png, RgbaImage& out, std::string& error) {
  // PNG is tested first; data that is neither PNG nor ICO is refused.
  if (is_png(bytes)) return decode_png_checked(bytes, decode_png, out, error);
  if (is_ico(bytes)) return decode_ico(bytes, decode_png, out, error);
  error = "the bytes are neither a PNG nor an ICO image";
  return false;
}

std::shared_ptr<ImageResource> image_arg(const ResourceTable& table, const Call& call,
                                         std::string_view key, std::string& error) {
  Rid rid = 0;
  // Each step fills `error` when it fails, and null is returned in that case.
  if (!decode_rid(call, key, rid, error)) return nullptr;
  return table.get<ImageResource>(rid, "Image", error);
}

Plugin image(std::shared_ptr<ResourceTable> table, PngDecoder decode_png) {
  Plugin plugin{"image", {}};
  // One shared copy of the decoder serves both lambdas that decode.
  auto decoder = std::make_shared<const PngDecoder>(std::move(decode_png));

  plugin.commands["new"] = [table](App&, Call call) {
    std::string error;
    std::vector<unsigned char> rgba;
    std::int64_t width = 0, height = 0;
    if (!decode_bytes(call, "rgba", rgba, error) || !call.decode("width", width, error) ||
        !call.decode("height", height, error))
      return call.reject(error);
    // Negative sizes are refused before the casts to unsigned, which would otherwise turn them
    // into huge values.
    if (width < 0 || height < 0) return call.reject(std::string("an image cannot have a negative size"));
    if (!image_size_allowed(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                            error))
      return call.reject(error);
    // For example, 2 x 3 pixels needs 2*3*4 = 24 bytes; any other length is refused.
    const std::uint64_t expected = static_cast<std::uint64_t>(width) *
                                   static_cast<std::uint64_t>(height) * 4;
    if (rgba.size() != expected)
      return call.reject("the image has " + std::to_string(rgba.size()) +
                         " bytes, but width x height x 4 is " + std::to_string(expected));
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.rgba = std::move(rgba);
    answer_rid(*table, call, std::move(image));
  };

  plugin.commands["from_bytes"] = [table, decoder](App&, Call call) {
    std::string error;
    std::vector<unsigned char> bytes;
    RgbaImage image;
    if (!decode_bytes(call, "bytes", bytes, error) || !decode_image(bytes, *decoder, image, error))
      return call.reject(error);
    answer_rid(*table, call, std::move(image));
  };

  plugin.commands["from_path"] = [table, decoder](App& app, Call call) {
    std::string error, text;
    if (!call.decode("path", text, error)) return call.reject(error);
    // A NUL would cut the path short at the system call, so it is refused with the same text the
    // fs plug-in uses.
    if (text.find('\0') != std::string::npos)
      return call.reject(std::string("paths passed to the system cannot contain NULs"));
    std::filesystem::path path(text);
    // A relative path is one of the application's own files.
    if (path.is_relative()) {
      std::optional<std::filesystem::path> resolved = app.resources().resolve(text);
      // No result means the relative path resolves outside the resource directory.
      if (!resolved) return call.reject("the path " + text + " leaves the resource directory");
      path = *resolved;
    }
    std::vector<unsigned char> bytes;
    RgbaImage image;
    if (!read_image_file(path, bytes, error)) return call.reject(error);
    if (!decode_image(bytes, *decoder, image, error))
      return call.reject(path.string() + ": " + error);
    answer_rid(*table, call, std::move(image));
  };

  plugin.commands["rgba"] = [table](App&, Call call) {
    std::string error;
    auto found = image_arg(*table, call, "rid", error);
    if (!found) return call.reject(error);
    // Written out directly: a large image is millions of numbers.
    std::string text;
    // Each byte needs at most three digits and a comma, hence 4 per byte plus the two brackets.
    text.reserve(found->image.rgba.size() * 4 + 2);
    text.push_back('[');
    for (std::size_t i = 0; i < found->image.rgba.size(); ++i) {
      if (i) text.push_back(',');
      text += std::to_string(found->image.rgba[i]);
    }
    text.push_back(']');
    call.resolve(std::move(text));
  };

  plugin.commands["size"] = [table](App&, Call call) {
    std::string error;
    auto found = image_arg(*table, call, "rid", error);
    if (!found) return call.reject(error);
    call.resolve(json{{"width", found->image.width}, {"height", found->image.height}});
  };
  return plugin;
}

}  // namespace desk::plugins
