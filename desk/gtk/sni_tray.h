// A tray icon exported as a StatusNotifierItem on the session bus, with its
// menu exported through libdbusmenu-glib.
#pragma once

#include <memory>
#include <string>

#include "desk/tray.h"

namespace desk {

class App;

class SniTray {
 public:
  virtual ~SniTray() = default;
  // Exports the item and registers it with the watcher (and again whenever a
  // watcher appears). None with `error` set when there is no session bus or
  // the item cannot be exported. Events are delivered on the main thread
  // through the tray's handlers, with `app`.
  static std::unique_ptr<SniTray> create(App& app, TrayIcon tray, std::string& error);
};

}  // namespace desk
