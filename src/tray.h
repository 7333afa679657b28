// The tray icon and its menu: show the window, or quit.
#pragma once

#include <optional>
#include <string>

#include "desk/app.h"

namespace twk {

class Host;

// Builds and registers the tray, which keeps `host.tray_shown` up to date;
// the first failure's text otherwise.
std::optional<std::string> build_tray(desk::App& app, Host& host);

void handle_tray_click(desk::App& app, const desk::TrayIconEvent& event);
void handle_tray_menu(Host& host, desk::App& app, const desk::MenuEvent& event);

}  // namespace twk
