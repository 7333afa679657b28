// The toolkit part of the tray module: each tray a page makes is a
// StatusNotifierItem of its own on the session bus, beside the
// application's, with its menu exported through libdbusmenu-glib.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "desk/gtk/page_menus.h"
#include "desk/gtk/shell.h"
#include "desk/plugins/tray.h"

namespace desk::gtk {

class PageTrays final : public plugins::TrayToolkit {
 public:
  PageTrays(Shell& shell, std::shared_ptr<PageMenus> menus);
  ~PageTrays() override;
  PageTrays(const PageTrays&) = delete;
  PageTrays& operator=(const PageTrays&) = delete;
  std::unique_ptr<plugins::TrayView> show(std::shared_ptr<plugins::TrayResource> tray,
                                          std::string& error) override;

 private:
  Shell& shell_;
  std::shared_ptr<PageMenus> menus_;
  // The session connection, held from the first tray on: without it the
  // connection would close with the last tray and each new one would open
  // another under a new name.
  GDBusConnection* bus_ = nullptr;
};

}  // namespace desk::gtk
