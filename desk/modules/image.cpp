/*
 * Turns raw RGBA bytes, PNG or ICO file bytes, or an image file on disk into ImageResource entries
 * in a resource table, and answers the size or the RGBA bytes of a stored image. Every declared
 * size is checked against image_size_allowed, then against an optional SizeCheck, before anything
 * that large is allocated. The module's SizeCheck reserves the pixels from a PixelLedger; the
 * share token stays with the resource, so the pixels all images hold together stay bounded and
 * come back when a resource goes. PNG pixels come from a PngDecoder that the caller supplies,
 * while ICO pictures stored as bitmaps are decoded here. Every command but `size` does its main
 * work through on_worker, which runs it on the application's task pool and rejects the call if the
 * work throws.
 */
#include "desk/modules/image.h"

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

// The PNG file signature; is_png compares the first eight bytes against it.
constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Big-endian (PNG) and little-endian (ICO and bitmap) field readers; none checks bounds, so
// callers must make sure every byte they read lies inside the span.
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
  return bytes.size() >= kPngSignature.size() &&
         std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin());
}

// An ICO header: a first word of 0, a type word of 1 or 2, and a picture count above 0, which
// decode_ico relies on.
bool is_ico(Bytes bytes) {
  return bytes.size() >= 6 && le16(bytes, 0) == 0 && (le16(bytes, 2) == 1 || le16(bytes, 2) == 2) &&
         le16(bytes, 4) > 0;
}

// The size in the header is checked before the decoder sees the bytes: the
// decoder would allocate the whole picture first.
bool decode_png_checked(Bytes bytes, const PngDecoder& decode_png, RgbaImage& out,
                        std::string& error, const SizeCheck& admit) {
  // Width and height come from bytes 16 and 20, inside the IHDR chunk that must begin at byte 12;
  // a span that is too short, or lacks that chunk name, is refused before either is read.
  if (bytes.size() < 33 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    error = "the PNG image is cut off or damaged";
    return false;
  }
  const std::uint32_t width = be32(bytes, 16), height = be32(bytes, 20);
  // The fixed limits are checked before `admit`, so the ledger is only ever asked for sizes the
  // shell accepts.
  if (!image_size_allowed(width, height, error)) return false;
  if (admit && !admit(width, height, error)) return false;
  RgbaImage decoded;
  std::string reason;
  // A decoder that fails without giving a reason is reported the same way as no decoder at all.
  if (!decode_png || !decode_png(bytes, decoded, reason)) {
    error = "the PNG image cannot be decoded: " + (reason.empty() ? "no decoder" : reason);
    return false;
  }
  // What was admitted is what the header declared; the decoder may not
  // make more of it.
  if (std::uint64_t{decoded.width} * decoded.height > std::uint64_t{width} * height) {
    error = "the PNG image is larger than its header says";
    return false;
  }
  out = std::move(decoded);
  return true;
}

// One picture of an ICO file stored as a device-independent bitmap: the
// colour rows, then a one-bit transparency mask, both bottom up.
bool decode_dib(Bytes dib, RgbaImage& out, std::string& error, const SizeCheck& admit) {
  auto damaged = [&] {
    error = "the ICO image is cut off or damaged";
    return false;
  };
  // The fields read below reach byte 36, so a span under 40 bytes is refused; the header's own
  // stated size must also be at least 40 and must fit in the span.
  if (dib.size() < 40) return damaged();
  const std::uint32_t header = le32(dib, 0);
  const auto width = static_cast<std::int32_t>(le32(dib, 4));
  // The height field counts the colour rows and the mask rows together, so it must be positive and
  // even, and the picture is half of it; the tests' 2 x 2 picture stores 4.
  const auto twice_height = static_cast<std::int32_t>(le32(dib, 8));
  const std::uint16_t bits = le16(dib, 14);
  const std::uint32_t compression = le32(dib, 16);
  std::uint32_t colours = le32(dib, 32);
  if (header < 40 || header > dib.size() || width <= 0 || twice_height <= 0 ||
      twice_height % 2 != 0)
    return damaged();
  // Only uncompressed data is taken, plus compression 3 when it comes with 32 bits per pixel.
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
  // A depth of 8 bits or less needs a palette, and a count of 0 means the full 1 << bits entries
  // (16 for 4 bits); deeper pictures have no palette at all. A count above 256 is refused.
  if (bits <= 8 && colours == 0) colours = 1u << bits;
  if (bits > 8) colours = 0;
  if (colours > 256) return damaged();
  const std::size_t palette = at;
  at += std::size_t{colours} * 4;
  // Rows are padded to whole 4-byte words. For a 2-pixel-wide, 32-bit picture the colour stride is
  // ((2*32+31)/32)*4 = 8 and the mask stride is ((2+31)/32)*4 = 4. With a 40-byte header the
  // colour rows start at 40, the mask at 56, and the end at 64 must lie within the span.
  const std::size_t colour_stride = ((std::size_t{w} * bits + 31) / 32) * 4;
  const std::size_t mask_stride = ((std::size_t{w} + 31) / 32) * 4;
  const std::size_t colour_rows = at;
  const std::size_t mask_rows = colour_rows + colour_stride * h;
  // With the palette, colour rows and mask all inside the span, the loops below need no bounds
  // checks of their own except for palette indexes.
  if (at > dib.size() || mask_rows + mask_stride * h > dib.size()) return damaged();
  if (admit && !admit(w, h, error)) return false;

  RgbaImage image;
  image.width = w;
  image.height = h;
  image.rgba.resize(std::size_t{w} * h * 4);
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows are stored bottom up, so output row y reads stored row h-1-y.
    const std::size_t row = colour_rows + colour_stride * (h - 1 - y);
    for (std::uint32_t x = 0; x < w; ++x) {
      unsigned char* p = &image.rgba[(std::size_t{y} * w + x) * 4];
      if (bits >= 24) {
        const std::size_t px = row + std::size_t{x} * (bits / 8);
        // Stored pixels run blue, green, red (then alpha) and are swapped here into RGBA; 24-bit
        // pixels get full opacity.
        p[0] = dib[px + 2];
        p[1] = dib[px + 1];
        p[2] = dib[px];
        p[3] = bits == 32 ? dib[px + 3] : 255;
        any_alpha = any_alpha || (bits == 32 && p[3] != 0);
      } else {
        // Indexed pixels are packed from the high bit down. With 4 bits, x = 2 is at bit 8 with
        // shift 8-4-0 = 4, the high nibble of the row's second byte; x = 3 has shift 0, the low
        // nibble of that byte.
        const std::size_t bit = std::size_t{x} * bits;
        const unsigned shift = static_cast<unsigned>(8 - bits - bit % 8);
        const unsigned index = (dib[row + bit / 8] >> shift) & ((1u << bits) - 1);
        // One index beyond the palette refuses the whole picture.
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
        // The mask has one bit per pixel, high bit first; a set bit makes the pixel transparent
        // and a clear bit makes it opaque.
        const bool transparent = (dib[row + x / 8] >> (7 - x % 8)) & 1;
        image.rgba[(std::size_t{y} * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  out = std::move(image);
  return true;
}

bool decode_ico(Bytes bytes, const PngDecoder& decode_png, RgbaImage& out, std::string& error,
                const SizeCheck& admit) {
  // is_ico has already made sure of the 6-byte header and of a count above 0; each directory entry
  // takes 16 bytes after that header.
  const std::size_t count = le16(bytes, 4);
  if (bytes.size() < 6 + count * 16) {
    error = "the ICO image is cut off or damaged";
    return false;
  }
  // The largest picture, and of equal ones the deepest.
  std::size_t best = count;
  std::uint64_t best_area = 0;
  unsigned best_bits = 0;
  // The data range of every entry is checked, not only the chosen one, so a damaged entry anywhere
  // refuses the file; the values are 64-bit, and the offset is checked first, so the subtraction
  // cannot wrap.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + i * 16;
    const std::uint64_t size = le32(bytes, e + 8), offset = le32(bytes, e + 12);
    if (size == 0 || offset > bytes.size() || size > bytes.size() - offset) {
      error = "the ICO image is cut off or damaged";
      return false;
    }
    // A width or height byte of 0 stands for 256. The choice goes by these directory sizes only;
    // the picture's own header decides what is actually decoded.
    const std::uint64_t w = bytes[e] ? bytes[e] : 256, h = bytes[e + 1] ? bytes[e + 1] : 256;
    const unsigned bits = le16(bytes, e + 6);
    // `best == count` makes the first entry the starting choice; a later entry replaces it only
    // with a larger area, or with an equal area and more bits.
    if (best == count || w * h > best_area || (w * h == best_area && bits > best_bits)) {
      best = i;
      best_area = w * h;
      best_bits = bits;
    }
  }
  const std::size_t e = 6 + best * 16;
  // The loop has already checked this entry's offset and size against the span.
  Bytes picture = bytes.subspan(le32(bytes, e + 12), le32(bytes, e + 8));
  // A picture that starts with the PNG signature takes the PNG path, with its own header and size
  // checks; anything else is read as a bitmap.
  if (is_png(picture)) return decode_png_checked(picture, decode_png, out, error, admit);
  return decode_dib(picture, out, error, admit);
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
    // JSON integers may be stored as unsigned or as signed; either counts as a byte only within
    // 0..255, and floats, strings and other values are refused. A single 256 refuses the whole
    // list.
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

// For example, code 2 gives "No such file or directory (os error 2)" on the platform the tests run
// on.
std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Reads a whole regular file. Opened without blocking: a FIFO or a device
// named by a page must not hold the main thread.
bool read_image_file(const std::filesystem::path& path, std::vector<unsigned char>& out,
                     std::string& error) {
  const std::string shown = path.string();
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
  // fstat runs on the descriptor already opened, so directories, FIFOs and devices are refused
  // before any read.
  if (!S_ISREG(st.st_mode)) {
    error = shown + " is not a file";
    return false;
  }
  // The size limit is checked before the buffer is allocated.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFile) {
    error = shown + " is too large for an image";
    return false;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    // A read cut short by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + shown + ": " + os_error_text(errno);
      return false;
    }
    // If the file became shorter than fstat reported, reading stops and the resize below keeps
    // only the bytes actually read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

// The ledger share moves into the resource, so its pixels stay counted until the table and every
// other holder have let go of it; the call is answered with the new rid.
void answer_rid(ResourceTable& table, Call& call, RgbaImage image,
                std::shared_ptr<const void> share) {
  call.resolve(
      json(table.add(std::make_shared<ImageResource>(std::move(image), std::move(share)))));
}

// Runs `work` with the call on one of the application's workers.
void on_worker(App& app, Call call, std::function<void(Call&)> work) {
  // The call moves into a shared_ptr held by the task, so it lives until the work on the worker is
  // done.
  auto moved = std::make_shared<Call>(std::move(call));
  app.tasks().spawn([moved, work = std::move(work)] {
    try {
      work(*moved);
    } catch (const std::exception& e) {
      // If the work throws after it has already answered, the exception is dropped; otherwise its
      // text becomes the rejection.
      if (moved->pending()) moved->reject(std::string(e.what()));
    }
  });
}

// Decodes `bytes`, taking the image's share of the ledger from the size it
// declares before anything of that size is allocated.
bool decode_held(Bytes bytes, const PngDecoder& decode_png, PixelLedger& ledger, RgbaImage& out,
                 std::shared_ptr<const void>& share, std::string& error) {
  // The reservation is made inside `admit`, so it comes before the decoder allocates; if decoding
  // then fails, the caller's `share` still holds it until it goes out of scope, and then the
  // pixels are given back.
  return decode_image(bytes, decode_png, out, error,
                      [&](std::uint32_t width, std::uint32_t height, std::string& why) {
                        share = ledger.reserve(std::uint64_t{width} * height, why);
                        return share != nullptr;
                      });
}

}  // namespace

bool image_size_allowed(std::uint64_t width, std::uint64_t height, std::string& error) {
  if (width == 0 || height == 0) {
    error = "an image must be at least 1 x 1 pixels, not " + std::to_string(width) + " x " +
            std::to_string(height);
    return false;
  }
  // Capping each side at kMaxImageSide keeps the product far from overflowing. For example,
  // 1000000 x 1000000 fails the side check, and 16384 x 16384 passes it but exceeds
  // kMaxImagePixels.
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels) {
    error = "an image of " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels is larger than the shell takes";
    return false;
  }
  return true;
}

bool decode_image(Bytes bytes, const PngDecoder& decode_png, RgbaImage& out, std::string& error,
                  const SizeCheck& admit) {
  if (is_png(bytes)) return decode_png_checked(bytes, decode_png, out, error, admit);
  if (is_ico(bytes)) return decode_ico(bytes, decode_png, out, error, admit);
  error = "the bytes are neither a PNG nor an ICO image";
  return false;
}

std::shared_ptr<const void> PixelLedger::reserve(std::uint64_t pixels, std::string& error) {
  // On failure compare_exchange_weak reloads `held`, so the limit test runs again against the
  // newer total before each retry.
  std::uint64_t held = held_->load();
  do {
    // min keeps the subtraction from wrapping. With four 4096 x 4096 images held, the total equals
    // kMaxHeldPixels and the room is 0, so even a 1-pixel image is refused.
    if (pixels > kMaxHeldPixels - std::min(held, kMaxHeldPixels)) {
      error = "the images may hold at most " + std::to_string(kMaxHeldPixels) +
              " pixels together (256 MiB of RGBA); " + std::to_string(held) +
              " are held and this image has " + std::to_string(pixels);
      return nullptr;
    }
  } while (!held_->compare_exchange_weak(held, held + pixels));
  // The share is a token whose deleter gives the pixels back.
  auto counter = held_;
  return std::shared_ptr<const void>(static_cast<const void*>(counter.get()),
                                     [counter, pixels](const void*) { counter->fetch_sub(pixels); });
}

std::shared_ptr<ImageResource> image_arg(const ResourceTable& table, const Call& call,
                                         std::string_view key, std::string& error) {
  Rid rid = 0;
  // A missing or malformed rid, an unknown rid, or a resource of another kind all come back as
  // null with `error` set.
  if (!decode_rid(call, key, rid, error)) return nullptr;
  return table.get<ImageResource>(rid, "Image", error);
}

Plugin image_module(std::shared_ptr<ResourceTable> table, PngDecoder decode_png) {
  Plugin plugin{"image", {}};
  auto decoder = std::make_shared<const PngDecoder>(std::move(decode_png));
  // Every command of one module shares this ledger, so the bound covers images from new,
  // from_bytes and from_path together.
  auto ledger = std::make_shared<PixelLedger>();

  plugin.commands["new"] = [table, ledger](App& app, Call call) {
    on_worker(app, std::move(call), [table, ledger](Call& call) {
      std::string error;
      std::int64_t width = 0, height = 0;
      // Checks run in order: missing width or height, negative sizes, the size limits, then the
      // bytes, and only then the ledger, so a refused request reserves nothing.
      if (!call.decode("width", width, error) || !call.decode("height", height, error))
        return call.reject(error);
      // This is tested before the casts below, which would turn -1 into a huge unsigned size.
      if (width < 0 || height < 0)
        return call.reject(std::string("an image cannot have a negative size"));
      if (!image_size_allowed(static_cast<std::uint64_t>(width),
                              static_cast<std::uint64_t>(height), error))
        return call.reject(error);
      const std::uint64_t pixels =
          static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
      std::vector<unsigned char> rgba;
      if (!decode_bytes(call, "rgba", rgba, error)) return call.reject(error);
      // For example, 1 x 1 with 3 bytes is refused because width x height x 4 is 4.
      if (rgba.size() != pixels * 4)
        return call.reject("the image has " + std::to_string(rgba.size()) +
                           " bytes, but width x height x 4 is " + std::to_string(pixels * 4));
      auto share = ledger->reserve(pixels, error);
      if (!share) return call.reject(error);
      RgbaImage image;
      image.width = static_cast<std::uint32_t>(width);
      image.height = static_cast<std::uint32_t>(height);
      image.rgba = std::move(rgba);
      answer_rid(*table, call, std::move(image), std::move(share));
    });
  };

  plugin.commands["from_bytes"] = [table, decoder, ledger](App& app, Call call) {
    on_worker(app, std::move(call), [table, decoder, ledger](Call& call) {
      std::string error;
      std::vector<unsigned char> bytes;
      RgbaImage image;
      std::shared_ptr<const void> share;
      if (!decode_bytes(call, "bytes", bytes, error) ||
          !decode_held(bytes, *decoder, *ledger, image, share, error))
        return call.reject(error);
      answer_rid(*table, call, std::move(image), std::move(share));
    });
  };

  plugin.commands["from_path"] = [table, decoder, ledger](App& app, Call call) {
    std::string error, text;
    // The path is read and checked on the calling thread; an embedded NUL would silently cut the
    // path short once it is passed to the system.
    if (!call.decode("path", text, error)) return call.reject(error);
    if (text.find('\0') != std::string::npos)
      return call.reject(std::string("paths passed to the system cannot contain NULs"));
    std::filesystem::path path(text);
    // A relative path is one of the application's own files.
    if (path.is_relative()) {
      // A path that would leave the resource directory, such as "../../etc/passwd", gives no
      // result and is refused before any work starts.
      std::optional<std::filesystem::path> resolved = app.resources().resolve(text);
      if (!resolved) return call.reject("the path " + text + " leaves the resource directory");
      path = *resolved;
    }
    on_worker(app, std::move(call), [table, decoder, ledger, path](Call& call) {
      std::string error;
      std::vector<unsigned char> bytes;
      RgbaImage image;
      std::shared_ptr<const void> share;
      if (!read_image_file(path, bytes, error)) return call.reject(error);
      if (!decode_held(bytes, *decoder, *ledger, image, share, error))
        return call.reject(path.string() + ": " + error);
      answer_rid(*table, call, std::move(image), std::move(share));
    });
  };

  plugin.commands["rgba"] = [table](App& app, Call call) {
    std::string error;
    // The lookup happens on the calling thread, and the worker's copy of `found` keeps the image
    // alive while it is written, even if its rid is closed in the meantime.
    auto found = image_arg(*table, call, "rid", error);
    if (!found) return call.reject(error);
    // Written out directly, on a worker: a large image is millions of numbers.
    on_worker(app, std::move(call), [found](Call& call) {
      const std::vector<std::uint8_t>& rgba = found->image.rgba;
      std::string text;
      // Up to three digits and a comma per byte, plus the two brackets.
      text.reserve(rgba.size() * 4 + 2);
      text.push_back('[');
      for (std::size_t i = 0; i < rgba.size(); ++i) {
        if (i) text.push_back(',');
        text += std::to_string(rgba[i]);
      }
      text.push_back(']');
      call.resolve(std::move(text));
    });
  };

  plugin.commands["size"] = [table](App&, Call call) {
    std::string error;
    auto found = image_arg(*table, call, "rid", error);
    if (!found) return call.reject(error);
    // Only two numbers, so this answers directly on the calling thread.
    call.resolve(json{{"width", found->image.width}, {"height", found->image.height}});
  };
  return plugin;
}

}  // namespace desk::plugins
