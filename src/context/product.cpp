/*
 * Supplies the constant product record and the default window icon to the application context.
 * product_info copies the name into an owned string, parses the version text from the build header
 * and points the remaining text fields at constants. default_window_icon checks the length of the
 * generated RGBA array and then wraps it without copying. Each throws std::logic_error when the
 * built-in data does not fit.
 */
#include "src/context/product.h"

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "twk_version.h"

// Generated at build time from icons/icon.ico, so the window icon cannot
// drift from the executable's own icon.
extern const unsigned char twk_window_icon_rgba[];
extern const std::size_t twk_window_icon_rgba_size;

namespace twk {
namespace {

constexpr std::string_view kName = "Tarnwick";
constexpr std::string_view kVersion = TWK_VERSION;
constexpr std::string_view kAuthors = "TWK Team";
constexpr std::string_view kDescription = "Centralized SSH credential management desktop app";
constexpr std::string_view kPackageName = "tarnwick";

// The icon is square; its expected byte count is this side squared times four bytes for RGBA.
constexpr std::uint32_t kWindowIconSide = 16;

}  // namespace

desk::ProductInfo product_info() {
  desk::ProductInfo info;
  info.name = std::string(kName);
  // The version comes from the build header; an empty result means the text is not
  // major.minor.patch.
  auto version = desk::parse_semver(kVersion);
  if (!version) throw std::logic_error("the product version is not a semantic version");
  info.version = std::move(*version);
  info.authors = kAuthors;
  info.description = kDescription;
  info.package_name = kPackageName;
  return info;
}

desk::Image default_window_icon() {
  // For a side of 16 this requires 16 * 16 * 4 = 1024 bytes.
  if (twk_window_icon_rgba_size != std::size_t{kWindowIconSide} * kWindowIconSide * 4)
    throw std::logic_error("the embedded window icon has the wrong size");
  return desk::Image{
      kWindowIconSide, kWindowIconSide,
      std::span<const std::uint8_t>(twk_window_icon_rgba, twk_window_icon_rgba_size)};
}

}  // namespace twk
