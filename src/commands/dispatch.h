// The application's command handler: the seven page commands.
#pragma once

#include "desk/app.h"

namespace twk {

// True when the name is one of the seven (a reply was sent, or a task that
// sends one was started); false otherwise.
bool dispatch_command(desk::App& app, desk::Call& call);

// The handler registered with the shell; it forwards to dispatch_command.
inline bool command_handler(desk::App& app, desk::Call& call) { return dispatch_command(app, call); }

}  // namespace twk
