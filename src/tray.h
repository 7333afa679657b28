// The tray icon and its menu: show the window, or quit.
#pragma once

#include <optional>
#include <string>

#include "desk/app.h"

namespace twk {

// Builds and registers the tray; the first failure's text otherwise.
std::optional<std::string> build_tray(desk::App& app);

void handle_tray_click(desk::App& app, const desk::TrayIconEvent& event);
// Whether a panel shows the tray now, so that a hidden window can come back
// through it. False until one is seen.
bool tray_shown();
void handle_tray_menu(desk::App& app, const desk::MenuEvent& event);

}  // namespace twk
