// Placeholder until the tray lands.
#include "src/tray.h"

namespace twk {
std::optional<std::string> build_tray(desk::App&) { return std::nullopt; }
void handle_tray_click(desk::App&, const desk::TrayIconEvent&) {}
void handle_tray_menu(desk::App&, const desk::MenuEvent&) {}
}  // namespace twk
