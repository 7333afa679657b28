/*
 * Turns GTK's logical geometry into physical pixels by multiplying by the integer scale factor of
 * the window, widget or monitor and rounding to the nearest whole. Window queries read the
 * realised GDK window when there is one, and otherwise fall back to the size and position
 * GtkWindow itself keeps. The outer queries use the frame extents and, for a window never
 * realised, give the inner values. Monitor descriptions come from GDK, and the light or dark theme
 * comes from GTK settings.
 */
#include "desk/gtk/window_geometry.h"

#include <cmath>

#include "desk/gtk/gobject_ptr.h"

namespace desk::gtk {

namespace {

// Rounds to nearest, with halves away from zero: 10.5 logical at scale 1 is 11, and 100 at scale 2
// is 200.
std::int64_t physical(double logical, int scale) {
  return static_cast<std::int64_t>(std::llround(logical * scale));
}

// The toplevel's own GDK window once it is realised; a window never shown
// has none, and GTK's idea of its size and position stands in.
GdkWindow* realised(GtkWindow* window) {
  return gtk_widget_get_realized(GTK_WIDGET(window)) ? gtk_widget_get_window(GTK_WIDGET(window))
                                                     : nullptr;
}

}  // namespace

int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

plugins::PhysicalSize inner_size(GtkWindow* window) {
  int scale = scale_of(window);
  int width = 0, height = 0;
  if (GdkWindow* gdk = realised(window)) {
    width = gdk_window_get_width(gdk);
    height = gdk_window_get_height(gdk);
  } else {
    gtk_window_get_size(window, &width, &height);
  }
  return {physical(width, scale), physical(height, scale)};
}

plugins::PhysicalPosition inner_position(GtkWindow* window) {
  int scale = scale_of(window);
  int x = 0, y = 0;
  // The origin is the client area's top left in root coordinates.
  if (GdkWindow* gdk = realised(window))
    gdk_window_get_origin(gdk, &x, &y);
  else
    gtk_window_get_position(window, &x, &y);
  return {physical(x, scale), physical(y, scale)};
}

plugins::PhysicalSize outer_size(GtkWindow* window) {
  GdkWindow* gdk = realised(window);
  if (!gdk) return inner_size(window);
  GdkRectangle frame{};
  // The frame extents include the window manager's decorations.
  gdk_window_get_frame_extents(gdk, &frame);
  int scale = scale_of(window);
  return {physical(frame.width, scale), physical(frame.height, scale)};
}

plugins::PhysicalPosition outer_position(GtkWindow* window) {
  GdkWindow* gdk = realised(window);
  if (!gdk) return inner_position(window);
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  int scale = scale_of(window);
  return {physical(frame.x, scale), physical(frame.y, scale)};
}

// Uses the monitor's own scale, not a window's. The work area leaves out panels and docks. A
// monitor with no model keeps the default name.
plugins::Monitor describe_monitor(GdkMonitor* monitor) {
  plugins::Monitor m;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{}, work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.size = {physical(area.width, scale), physical(area.height, scale)};
  m.position = {physical(area.x, scale), physical(area.y, scale)};
  m.work_size = {physical(work.width, scale), physical(work.height, scale)};
  m.work_position = {physical(work.x, scale), physical(work.y, scale)};
  m.scale_factor = scale;
  return m;
}

plugins::PhysicalPosition physical_point(GtkWidget* widget, double x, double y) {
  int scale = gtk_widget_get_scale_factor(widget);
  return {physical(x, scale), physical(y, scale)};
}

std::string desktop_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return "light";
  gboolean dark = FALSE;
  gchar* raw = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &raw,
               nullptr);
  GCharPtr theme(raw);
  std::string name = theme ? theme.get() : "";
  // A dark preference wins outright. Otherwise a theme name such as "Adwaita-dark" or
  // "Adwaita:dark" counts as dark, while a missing name or missing settings give light.
  return dark || name.ends_with("-dark") || name.ends_with(":dark") ? "dark" : "light";
}

}  // namespace desk::gtk
