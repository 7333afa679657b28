#include "src/main_window.h"

#include <string>

namespace twk {

std::optional<std::string> open_main_window(desk::App& app, std::uint16_t port) {
  desk::Window* window = find_main_window(app);
  if (!window) return std::string("no window labelled main");
  window->navigate("http://127.0.0.1:" + std::to_string(port));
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

void handle_window_event(desk::Window& window, desk::WindowEvent& event) {
  if (event.kind != desk::WindowEvent::Kind::CloseRequested) return;
  window.hide();
  event.prevent_close();
}

}  // namespace twk
