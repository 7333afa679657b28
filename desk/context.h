// The constant record through which an application configures the shell.
// The application builds it once before the loop starts; from then on the
// shell and its plug-ins only read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/access.h"
#include "desk/assets.h"
#include "desk/semver.h"
#include "desk/url.h"

namespace desk {

// One window the shell creates when its loop is ready. Defaults are the
// shell's own; an application sets only what it changes.
struct WindowEntry {
  std::string label = "main";
  WindowUrl url = WindowUrl::app("index.html");
  std::string title = "desk";
  double width = 800;
  double height = 600;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center = false;
  bool visible = true;

  bool create = true;
  bool drag_drop_enabled = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool allow_link_preview = true;

  bool fullscreen = false;
  bool transparent = false;
  bool maximized = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  bool disable_input_accessory_view = false;

  std::string title_bar_style = "Visible";
  std::string scroll_bar_style = "Default";

  std::optional<bool> prevent_overflow;
  std::optional<std::string> user_agent, window_classname, tabbing_identifier,
      additional_browser_args, parent, proxy_url, data_directory, data_store_identifier,
      background_color, theme;
  std::optional<std::pair<double, double>> traffic_light_position;
  std::optional<bool> devtools, background_throttling;
  std::optional<nlohmann::json> window_effects;

  bool operator==(const WindowEntry&) const = default;
};

struct AppSettings {
  std::vector<WindowEntry> windows;
  // Everything else an application could set (security policy, capability
  // references, tray settings, isolation, flags) is empty, absent or false.
  bool with_global_script_object = false;
  bool operator==(const AppSettings&) const = default;
};

struct BuildSettings {
  std::optional<Url> dev_url;
  std::optional<std::string> frontend_dist;
  bool operator==(const BuildSettings&) const = default;
};

struct BundleSettings {
  std::vector<std::string> icon;
  std::vector<std::string> external_bin;
  bool operator==(const BundleSettings&) const = default;
};

struct ShellConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  // Plug-in name to its settings; objects keep their keys in byte order.
  std::unordered_map<std::string, nlohmann::json> plugins;
  bool operator==(const ShellConfiguration&) const = default;
};

// An image as 8-bit RGBA rows, top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
  bool operator==(const Image& o) const {
    return width == o.width && height == o.height &&
           std::equal(rgba.begin(), rgba.end(), o.rgba.begin(), o.rgba.end());
  }
};

// The product's identity as the shell and its plug-ins report it. The name
// is the context's own copy; the other texts are borrowed from constant data
// that lives as long as the process.
struct ProductInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
  bool operator==(const ProductInfo&) const = default;
};

struct EmbeddedContext {
  ShellConfiguration configuration;
  AssetTable assets;
  std::optional<Image> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<Image> tray_icon;
  ProductInfo product;
  AccessAuthority access;
  bool operator==(const EmbeddedContext&) const = default;
};

}  // namespace desk
