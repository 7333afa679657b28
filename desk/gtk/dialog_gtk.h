// GTK dialogs for the dialog plug-in: message dialogs and file choosers,
// transient for the calling window, shown without a nested loop so that the
// page's other calls and the window's drawing go on while one is open.
#pragma once

#include <memory>

#include "desk/plugins/dialog.h"

namespace desk::gtk {

std::shared_ptr<desk::plugins::DialogBackend> gtk_dialogs();

}  // namespace desk::gtk
