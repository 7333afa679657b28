// A tray icon with a menu, shown through the desktop's StatusNotifierItem
// protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace desk {

class App;

struct MenuItem {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;

  static MenuItem item(std::string id, std::string label) {
    return {Kind::Item, std::move(id), std::move(label), true};
  }
  static MenuItem separator() { return {Kind::Separator, {}, {}, true}; }
};

struct Menu {
  std::vector<MenuItem> items;
};

// A decoded image as 8-bit RGBA rows, top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG file's bytes. False with `error` set when it is not one.
bool decode_png(std::span<const unsigned char> bytes, RgbaImage& out, std::string& error);

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct MenuEvent {
  std::string id;
};

struct TrayIcon {
  RgbaImage icon;
  std::string tooltip;
  Menu menu;
  std::function<void(App&, const MenuEvent&)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
  // Whether a status-notifier host shows the tray: called with true when
  // one appears on the session bus, false when the last one goes, and only
  // on a change. Until the first call there is none.
  std::function<void(App&, bool shown)> on_shown;
};

}  // namespace desk
