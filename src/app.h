// Application assembly: the entry's `run`, the set-up hook and the run-event
// callback.
#pragma once

#include <optional>
#include <string>

#include "desk/app.h"
#include "src/host.h"

namespace twk {

// Registers the six plug-ins, then the command handler, `setup_app` and
// `handle_window_event`, in that order.
// The six plug-ins, in their order.
void register_plugins(desk::Builder& builder);
void assemble(desk::Builder& builder, Host& host);

// Assembles the application, builds its context and runs the loop. Never
// returns: the process ends with the loop's exit code or a fatal stop.
[[noreturn]] void run();

// The start-up driver, run once by the shell when its loop is ready: port,
// web server, PTY server, main window, tray. An error text ends the program.
std::optional<std::string> setup_app(Host& host, desk::App& app);

// Stops both services when the loop ends; every other event is ignored.
void handle_run_event(Host& host, desk::App& app, desk::RunEvent event);

}  // namespace twk
