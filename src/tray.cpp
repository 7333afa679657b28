#include "src/tray.h"

#include <embedded/twk_embedded.h>

#include <span>

#include "src/host.h"
#include "src/main_window.h"

namespace twk {

std::optional<std::string> build_tray(desk::App& app, Host& host) {
  desk::TrayIcon tray;
  auto on_menu = [&host](desk::App& app, const std::string& id) {
    handle_tray_menu(host, app, desk::MenuEvent{id});
  };
  tray.menu = desk::plugins::native_menu({
      desk::plugins::native_item("show", "Ouvrir Tarnwick", on_menu),
      desk::plugins::native_separator(),
      desk::plugins::native_item("quit", "Quitter", on_menu),
  });
  std::string error;
  if (!desk::decode_png(std::span<const unsigned char>(twk_tray_png, twk_tray_png_size), tray.icon,
                        error)) {
    return error;
  }
  tray.tooltip = "Tarnwick";
  tray.on_icon = handle_tray_click;
  tray.on_shown = [&host](desk::App&, bool shown) { host.tray_shown = shown; };
  // The shell keeps the tray until the application ends; we hold no handle.
  if (!app.add_tray(std::move(tray), error)) return error;
  return std::nullopt;
}

// Both the press and the release of the left button show the window; the
// state is not looked at.
void handle_tray_click(desk::App& app, const desk::TrayIconEvent& event) {
  if (event.kind == desk::TrayIconEvent::Kind::Click && event.button == desk::MouseButton::Left)
    show_main_window(app);
}

void handle_tray_menu(Host& host, desk::App& app, const desk::MenuEvent& event) {
  if (event.id == "show") {
    show_main_window(app);
  } else if (event.id == "quit") {
    // The PTY server first, then the web server, as at every end of the
    // loop; the exit event that follows repeats both and finds nothing left.
    host.stop_services();
    app.exit(0);
  }
}

}  // namespace twk
