// The six standard plug-ins as an application registers them. Each is its
// toolkit-free logic (desk/plugins/) built here with the toolkit, bus or
// desktop part it needs; the parts reach the application's windows at call
// time.
#pragma once

#include "desk/plugin.h"

namespace desk::gtk {

Plugin shell_plugin();
Plugin dialog_plugin();
Plugin notification_plugin();
Plugin fs_plugin();
Plugin process_plugin();

// The updater is made from a builder; no option is set by default.
struct UpdaterBuilder {
  Plugin build() const;
};

}  // namespace desk::gtk
