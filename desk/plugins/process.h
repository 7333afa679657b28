// The process plug-in: `exit` with a code and `restart`. Both end the run
// loop the orderly way, so the exit event (and whatever the application
// stops there) runs first.
#pragma once

#include <functional>
#include <string>

#include "desk/plugin.h"

namespace desk::plugins {

// Arranges for the running executable to start again, with the arguments
// and environment it was started with, once this process has ended. False
// with `error` set when it cannot (no executable path, no fork).
bool relaunch_after_exit(std::string& error);

// `relaunch` is what `restart` arms before it asks the loop to exit; tests
// pass their own.
Plugin process_plugin(std::function<bool(std::string& error)> relaunch = relaunch_after_exit);

}  // namespace desk::plugins
