// The six standard plug-ins. Each declares itself here; their commands come
// with the plug-ins' own work.
#pragma once

#include "desk/plugin.h"

namespace desk::plugins {

Plugin shell();
Plugin dialog();
Plugin notification();
Plugin fs();
Plugin process();

// The updater is made from a builder; no option is set by default.
struct UpdaterBuilder {
  Plugin build() const;
};

}  // namespace desk::plugins
