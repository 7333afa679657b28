// The application's own tray, as the host describes it: an icon, a tooltip,
// a menu built with the menu module's native items, and handlers in native
// code. The shell shows it through the same StatusNotifierItem stack as the
// trays a page makes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desk/modules/image.h"
#include "desk/modules/menu.h"

namespace desk {

class App;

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
  // Made with plugins::native_menu, native_item and native_separator; the
  // items' handlers get the chosen item's id.
  std::shared_ptr<plugins::MenuNode> menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
  // Whether a status-notifier host shows the tray: called with true when
  // one appears on the session bus, false when the last one goes, and only
  // on a change. Until the first call there is none.
  std::function<void(App&, bool shown)> on_shown;
};

}  // namespace desk
