// The application's command handler: the seven page commands.
#pragma once

#include "desk/app.h"

namespace twk {

class Host;

// True when the name is one of the seven (a reply was sent, or a task that
// sends one was started); false otherwise. The transfers run on `host`'s.
bool dispatch_command(Host& host, desk::App& app, desk::Call& call);

// The handler registered with the shell; it forwards to dispatch_command.
desk::CommandHandler command_handler(Host& host);

}  // namespace twk
