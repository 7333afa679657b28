#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>

#include "desk/gtk/gobject_ptr.h"
#include "desk/modules/image.h"

namespace desk::gtk {

namespace {

using gtk::GErrorPtr;
using gtk::GObjectPtr;

// The loader hands back whatever rows it got from a cut-off file without a
// complaint, so the chunk sequence is checked first: the signature, then
// whole chunks up to IEND.
bool is_whole_png(std::span<const unsigned char> bytes) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < sizeof kSignature ||
      !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()))
    return false;
  std::size_t at = sizeof kSignature;
  while (bytes.size() - at >= 12) {
    std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                         (std::size_t{bytes[at + 2]} << 8) | std::size_t{bytes[at + 3]};
    if (length > bytes.size() - at - 12) return false;
    bool end = std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), "IEND");
    at += 12 + length;
    if (end) return true;
  }
  return false;
}

}  // namespace

}  // namespace desk::gtk

namespace desk {

bool decode_png(std::span<const unsigned char> bytes, RgbaImage& out, std::string& error) {
  using namespace gtk;
  if (!is_whole_png(bytes)) {
    error = "not a complete PNG image";
    return false;
  }
  GError* raw_error = nullptr;
  GObjectPtr<GdkPixbufLoader> loader(
      gdk_pixbuf_loader_new_with_type("png", &raw_error));
  GErrorPtr owned_error;
  auto fail = [&](const char* fallback) {
    owned_error.reset(raw_error);
    error = raw_error ? raw_error->message : fallback;
    return false;
  };
  if (!loader) return fail("no PNG loader");
  // Close even after a failed write: the loader complains when it is
  // finalised unclosed. The first error is the one worth reporting.
  bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw_error);
  if (!written) {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return fail("not a PNG image");
  }
  if (!gdk_pixbuf_loader_close(loader.get(), &raw_error)) return fail("not a PNG image");
  GdkPixbuf* borrowed = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!borrowed) return fail("not a PNG image");

  // Grey, palette and alpha-less images come out as RGB; give them an
  // opaque alpha channel so that every caller sees one layout.
  GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_get_has_alpha(borrowed) ? GDK_PIXBUF(g_object_ref(borrowed))
                                         : gdk_pixbuf_add_alpha(borrowed, FALSE, 0, 0, 0));
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf.get()) != 4) {
    error = "unsupported PNG pixel layout";
    return false;
  }

  const int width = gdk_pixbuf_get_width(pixbuf.get());
  const int height = gdk_pixbuf_get_height(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.rgba.resize(row_bytes * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    std::copy(row, row + row_bytes, out.rgba.begin() + static_cast<std::ptrdiff_t>(row_bytes * y));
  }
  return true;
}

}  // namespace desk
