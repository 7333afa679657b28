#include "src/main_window.h"

#include <string>

#include "desk/url.h"
#include "src/host.h"

namespace twk {

std::optional<std::string> open_main_window(desk::App& app, std::uint16_t port) {
  // The selected port, whether or not the web server came up on it: the
  // window then shows whatever an address that does not answer shows.
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  desk::Window* window = find_main_window(app);
  if (!window) return std::string("no window labelled main");
  // A navigation failure leaves the window at its start address.
  if (auto url = desk::parse_url(address)) window->navigate(url->text);
  // No focus here: the application comes up beside whatever has it.
  if (!window->show()) return std::string("the main window could not be shown");
  return std::nullopt;
}

desk::Window* find_main_window(desk::App& app) { return app.window("main"); }

void show_main_window(desk::App& app) {
  desk::Window* window = find_main_window(app);
  if (!window) return;
  window->show();
  window->focus();
}

// Closing a window never ends it, whichever window it is: the application
// lives in the tray and ends only from there. A hidden window comes back
// only through the tray, so without a panel that shows the tray the window
// is minimised instead, and stays within reach of the task list.
void handle_window_event(const Host& host, desk::Window& window, desk::WindowEvent& event) {
  if (event.kind != desk::WindowEvent::Kind::CloseRequested) return;
  if (host.tray_shown)
    window.hide();
  else
    window.minimize();
  event.prevent_close();
}

}  // namespace twk
