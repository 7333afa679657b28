// The six standard plug-ins as an application registers them. Each is its
// toolkit-free logic (desk/plugins/) built here with the toolkit, bus or
// desktop part it needs; the parts reach the application's windows at call
// time.
#pragma once

#include "desk/plugin.h"

namespace desk::gtk::plugins {

Plugin shell();
Plugin dialog();
Plugin notification();
Plugin fs();
Plugin process();

// The updater is made from a builder; no option is set by default.
struct UpdaterBuilder {
  Plugin build() const;
};

}  // namespace desk::gtk::plugins
