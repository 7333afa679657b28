// The main window: shown at the web server, hidden (never closed) on close.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desk/app.h"

namespace twk {

class Host;

// Points `main` at http://127.0.0.1:PORT and shows it. An error text when
// the window is missing or cannot be shown.
std::optional<std::string> open_main_window(desk::App& app, std::uint16_t port);

desk::Window* find_main_window(desk::App& app);
// Shows and focuses the main window if there is one.
void show_main_window(desk::App& app);

// Every close request is cancelled; the window is hidden while a panel shows
// the tray, else minimised.
void handle_window_event(const Host& host, desk::Window& window, desk::WindowEvent& event);

}  // namespace twk
