// Placeholder until the tray lands.
#include "desk/gtk/sni_tray.h"

namespace desk {

std::unique_ptr<SniTray> SniTray::create(App&, TrayIcon, std::string& error) {
  error = "tray not available";
  return nullptr;
}

}  // namespace desk
