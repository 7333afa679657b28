// The tray's menu: exported on the session bus through libdbusmenu-glib,
// where panels read and render it, and shown as a pop-up of our own when a
// panel asks the item for its context menu instead.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desk/tray.h"

namespace desk {

class SniMenu {
 public:
  using ActivateHandler = std::function<void(const std::string& id)>;

  // Exports `menu` at `object_path` on the session bus connection that
  // libdbusmenu-glib shares with the rest of the process. `on_activate`
  // gets the id of every chosen item, on the main thread.
  SniMenu(const std::string& object_path, Menu menu, ActivateHandler on_activate);
  ~SniMenu();
  SniMenu(const SniMenu&) = delete;
  SniMenu& operator=(const SniMenu&) = delete;

  // Pops the menu up at (x, y) on the screen. Does nothing without a
  // display.
  void popup(int x, int y);

 private:
  struct Entry;
  struct Exported;
  struct Popup;

  Menu menu_;
  ActivateHandler on_activate_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::unique_ptr<Exported> exported_;
  std::unique_ptr<Popup> popup_;
};

}  // namespace desk
