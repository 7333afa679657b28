// The toolkit parts of the core modules app, event, window and webview:
// each builds its module over the GTK application's windows and events.
#pragma once

#include <string_view>

#include "desk/gtk/shell.h"

namespace desk::gtk {

Plugin app_module(Shell& shell);
// Also emits each window's own events (resize, focus, file drops, ...).
Plugin event_module(Shell& shell);
Plugin window_module(Shell& shell);
Plugin webview_module(Shell& shell);

// The configuration's entry for the window labelled `label`, or null.
inline const WindowEntry* configured_window(Shell& shell, std::string_view label) {
  for (const WindowEntry& entry : shell.app().context().configuration.app.windows)
    if (entry.label == label) return &entry;
  return nullptr;
}

}  // namespace desk::gtk
