// The menu module: menus, submenus and items that a page makes and shows as
// a window's menu bar, every window's, a pop-up or a tray's menu. The tree
// lives here; the toolkit draws it (MenuToolkit) and reports what the user
// chose (activate).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/plugin.h"
#include "desk/resource_table.h"
#include "desk/modules/image.h"

namespace desk::plugins {

enum class MenuKind { Menu, Submenu, MenuItem, Predefined, Check, Icon };
std::string_view kind_name(MenuKind kind);
std::optional<MenuKind> parse_menu_kind(std::string_view name);

// The items whose work the shell does itself.
enum class Predefined {
  Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, Hide,
  HideOthers, ShowAll, CloseWindow, Quit, About, Services, BringAllToFront
};
// "SelectAll", "select_all" and "select all" all name SelectAll.
std::optional<Predefined> parse_predefined(std::string_view name);
// The item's text when the page gives none ("About NAME" for About).
std::string predefined_text(Predefined item, std::string_view app_name);

// A key combination such as "CmdOrCtrl+Shift+Q". `key` is the toolkit's
// name of the key ("q", "F5", "Return", "plus").
struct Accelerator {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::string key;
  bool operator==(const Accelerator&) const = default;
};
// False with `error` set when `text` is no key combination.
bool parse_accelerator(std::string_view text, Accelerator& out, std::string& error);

// Where an item's activation goes: a function the page registered, which
// hears of it only while its document is shown.
using MenuHandler = PageCallback;
// Where it goes instead for a menu the application builds itself: native
// code, called with the item's id.
using NativeMenuHandler = std::function<void(App&, const std::string& id)>;

class MenuNode final : public Resource {
 public:
  explicit MenuNode(MenuKind kind) : kind_(kind) {}
  std::string_view kind() const override { return kind_name(kind_); }
  MenuKind menu_kind() const { return kind_; }
  bool has_items() const { return kind_ == MenuKind::Menu || kind_ == MenuKind::Submenu; }
  // True when `other` is this node or lies anywhere below it. Each node is
  // looked at once, however many paths lead to it.
  bool contains(const MenuNode& other) const;

  Rid rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Accelerator> accelerator;
  std::optional<RgbaImage> icon;
  Predefined predefined = Predefined::Separator;
  std::vector<std::shared_ptr<MenuNode>> items;
  std::optional<MenuHandler> handler;
  NativeMenuHandler native_handler;

 private:
  MenuKind kind_;
};

// The most a menu holds with its submenus: items counted along every path
// (an item in a submenu shared by two others counts twice, as the toolkit
// draws it twice), and levels of submenus, the menu itself being the first.
inline constexpr std::uint64_t kMaxMenuItems = 10000;
inline constexpr std::size_t kMaxMenuLevels = 32;

// False with `error` set when `menu` holds more than those bounds allow.
// Linear in the number of distinct nodes below it.
bool menu_within_bounds(const MenuNode& menu, std::string& error);

// What the toolkit does for the module. Main thread.
class MenuToolkit {
 public:
  virtual ~MenuToolkit() = default;
  // Some menu changed: whatever shows menus draws them again.
  virtual void changed() = 0;
  // Shows `menu` as the menu bar of window `window`; false with `error` set
  // when there is no such window.
  virtual bool set_window_menu(const std::string& window, std::shared_ptr<MenuNode> menu,
                               std::string& error) = 0;
  // Shows `menu` as the menu bar of every window, now and later.
  virtual void set_app_menu(std::shared_ptr<MenuNode> menu) = 0;
  // Pops `menu` up in window `window`, at `at` (logical pixels from the
  // window's top left) or else at the pointer.
  virtual bool popup(std::shared_ptr<MenuNode> menu, const std::string& window,
                     std::optional<std::pair<double, double>> at, std::string& error) = 0;
};

// The user chose `item`: a check item flips, then the page's handler gets
// the item's id. Returns true when the item's state changed. Predefined
// items are the toolkit's own business and never reach this.
bool activate(App& app, MenuNode& item);

// A menu the application builds in its own code rather than a page: each
// item's activation calls `on_activate` with the item's id.
std::shared_ptr<MenuNode> native_item(std::string id, std::string text,
                                      NativeMenuHandler on_activate);
std::shared_ptr<MenuNode> native_separator();
std::shared_ptr<MenuNode> native_menu(std::vector<std::shared_ptr<MenuNode>> items);

// The usual menu of a desktop application, every node of it in `table`.
std::shared_ptr<MenuNode> default_menu(ResourceTable& table, std::string_view app_name);

// menu|new and the other 21 commands.
Plugin menu_module(std::shared_ptr<ResourceTable> table, std::shared_ptr<MenuToolkit> toolkit);

}  // namespace desk::plugins
