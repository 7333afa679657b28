// Where a toplevel is and how large, and what a monitor is, in physical
// pixels: GTK's logical pixels times the scale factor. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "desk/modules/window.h"

namespace desk::gtk {

int scale_of(GtkWindow* window);
// The window's client area (without the window manager's frame).
plugins::PhysicalSize inner_size(GtkWindow* window);
plugins::PhysicalPosition inner_position(GtkWindow* window);
// The window with its frame.
plugins::PhysicalSize outer_size(GtkWindow* window);
plugins::PhysicalPosition outer_position(GtkWindow* window);

plugins::Monitor describe_monitor(GdkMonitor* monitor);

// A point in widget coordinates, in physical pixels.
plugins::PhysicalPosition physical_point(GtkWidget* widget, double x, double y);

// "dark" when the desktop asks applications for a dark theme (or its
// theme is a dark variant), else "light".
std::string desktop_theme();

}  // namespace desk::gtk
