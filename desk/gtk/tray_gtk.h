// The toolkit part of the tray module: each tray, a page's or the
// application's own, is a StatusNotifierItem of its own on the session bus
// under a bus name of its own, with its menu exported through
// libdbusmenu-glib.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "desk/gtk/gobject_ptr.h"
#include "desk/gtk/menu_gtk.h"
#include "desk/gtk/shell.h"
#include "desk/modules/tray.h"
#include "desk/tray.h"

namespace desk::gtk {

class PageTrays final : public plugins::TrayToolkit {
 public:
  PageTrays(Shell& shell, std::shared_ptr<PageMenus> menus);
  ~PageTrays() override;
  PageTrays(const PageTrays&) = delete;
  PageTrays& operator=(const PageTrays&) = delete;
  std::unique_ptr<plugins::TrayView> show(std::shared_ptr<plugins::TrayResource> tray,
                                          std::string& error) override;
  // The application's own tray, through the same item and menu export:
  // its menu's native items and its handlers stand where a page's
  // callbacks would. None with `error` set when it cannot be shown.
  std::unique_ptr<plugins::TrayView> show_app_tray(TrayIcon tray, std::string& error);

 private:
  std::unique_ptr<plugins::TrayView> show_state(plugins::TrayState state, std::string& error);

  Shell& shell_;
  std::shared_ptr<PageMenus> menus_;
  // The session connection, held from the first tray on: without it the
  // connection would close with the last tray and each new one would open
  // another under a new name.
  GObjectPtr<GDBusConnection> bus_;
};

}  // namespace desk::gtk
