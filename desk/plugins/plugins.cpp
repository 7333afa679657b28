/*
 * Each standard plug-in, and the updater's builder, returns a Plugin with only its name and no
 * commands.
 */
#include "desk/plugins/plugins.h"

namespace desk::plugins {

Plugin shell() { return {"shell", {}}; }
Plugin dialog() { return {"dialog", {}}; }
Plugin notification() { return {"notification", {}}; }
Plugin fs() { return {"fs", {}}; }
Plugin process() { return {"process", {}}; }
Plugin UpdaterBuilder::build() const { return {"updater", {}}; }

}  // namespace desk::plugins
