// The tray module: tray items that a page makes beside the application's
// own, each with its icon, menu, tooltip, title and visibility. The state
// lives here; the toolkit shows it (TrayToolkit) and reports the clicks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desk/plugin.h"
#include "desk/modules/menu.h"
#include "desk/resource_table.h"
#include "desk/tray.h"

namespace desk::plugins {

struct TrayState {
  std::string id;
  std::optional<RgbaImage> icon;
  std::shared_ptr<MenuNode> menu;
  std::string tooltip;
  std::string title;
  bool visible = true;
  // Whether a left click opens the menu (rather than reaching the page).
  bool menu_on_left_click = true;
  std::optional<MenuHandler> handler;
  // The application's own tray (App::add_tray): its clicks and the host's
  // comings and goings go to these native handlers, none to a page.
  bool native = false;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
  std::function<void(App&, bool shown)> on_shown;
};

// What the toolkit shows for one tray; it goes when this goes.
class TrayView {
 public:
  virtual ~TrayView() = default;
  // The state changed: show it.
  virtual void update(const TrayState& state) = 0;
};

class TrayResource;

class TrayToolkit {
 public:
  virtual ~TrayToolkit() = default;
  // Shows a new tray; none with `error` set when it cannot (no session bus).
  virtual std::unique_ptr<TrayView> show(std::shared_ptr<TrayResource> tray,
                                         std::string& error) = 0;
};

class TrayResource final : public Resource {
 public:
  std::string_view kind() const override { return "Tray"; }
  TrayState state;
  std::unique_ptr<TrayView> view;
  void update() {
    if (view) view->update(state);
  }
};

// The event a page's handler gets for a click on its tray: `button` is
// "Left", "Right" or "Middle"; the position is the panel's, on the screen.
nlohmann::json tray_click_event(const std::string& id, std::string_view button, int x, int y);
// The event for a turn of the wheel over the tray.
nlohmann::json tray_wheel_event(const std::string& id, int delta, std::string_view orientation);
// Hands an event to the tray's handler, if it has one.
void deliver_tray_event(App& app, const TrayState& state, const nlohmann::json& event);

// tray|new and the other 10 commands.
Plugin tray_module(std::shared_ptr<ResourceTable> table, std::shared_ptr<TrayToolkit> toolkit);

}  // namespace desk::plugins
