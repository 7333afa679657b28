// The window module on GTK: queries answered from the toplevels and GDK's
// monitors.
#include <gtk/gtk.h>

#include <cmath>
#include <memory>
#include <string>

#include "desk/gtk/module_parts.h"
#include "desk/gtk/window_geometry.h"
#include "desk/modules/window.h"

namespace desk::gtk {

namespace {

using plugins::Monitor;
using plugins::PhysicalPosition;
using plugins::PhysicalSize;
using plugins::WindowFlag;

// Answers the window module's queries by looking each toplevel up in the shell by label on every
// call. Geometry is handed to the window_geometry functions, and only the configuration entries
// add what GTK lacks.
class GtkWindows final : public plugins::Windows {
 public:
  explicit GtkWindows(Shell& shell) : shell_(shell) {}

  bool has(std::string_view label) override { return shell_.toplevel(label) != nullptr; }
  std::vector<std::string> labels() override { return shell_.window_labels(); }
  // GTK's scale factor is an integer, widened to double.
  double scale_factor(std::string_view label) override { return scale_of(window(label)); }
  PhysicalPosition inner_position(std::string_view label) override {
    return gtk::inner_position(window(label));
  }
  PhysicalPosition outer_position(std::string_view label) override {
    return gtk::outer_position(window(label));
  }
  PhysicalSize inner_size(std::string_view label) override {
    return gtk::inner_size(window(label));
  }
  PhysicalSize outer_size(std::string_view label) override {
    return gtk::outer_size(window(label));
  }

  // GDK state exists only once the window is realised. Before that it is taken as empty, so
  // fullscreen, minimised and always-on-top read false. A label with no configured entry counts as
  // maximizable and minimizable as far as configuration goes.
  bool flag(std::string_view label, WindowFlag flag) override {
    GtkWindow* w = window(label);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    const WindowEntry* entry = configured_window(shell_, label);
    switch (flag) {
      // Each state test is a bit mask converted to bool, so any set bit gives true.
      case WindowFlag::Fullscreen: return state & GDK_WINDOW_STATE_FULLSCREEN;
      case WindowFlag::Minimized: return state & GDK_WINDOW_STATE_ICONIFIED;
      case WindowFlag::Maximized: return gtk_window_is_maximized(w);
      case WindowFlag::Focused: return gtk_window_has_toplevel_focus(w);
      case WindowFlag::Decorated: return gtk_window_get_decorated(w);
      case WindowFlag::Resizable: return gtk_window_get_resizable(w);
      // GTK has no such switches of its own: the configuration's stand.
      case WindowFlag::Maximizable:
        return gtk_window_get_resizable(w) && (!entry || entry->maximizable);
      case WindowFlag::Minimizable: return !entry || entry->minimizable;
      case WindowFlag::Closable: return gtk_window_get_deletable(w);
      case WindowFlag::Visible: return gtk_widget_get_visible(GTK_WIDGET(w));
      case WindowFlag::Enabled: return gtk_widget_get_sensitive(GTK_WIDGET(w));
      case WindowFlag::AlwaysOnTop: return state & GDK_WINDOW_STATE_ABOVE;
    }
    // Reached only for a value outside the listed flags.
    return false;
  }

  std::string title(std::string_view label) override {
    const char* title = gtk_window_get_title(window(label));
    return title ? title : "";
  }
  std::string theme(std::string_view) override { return desktop_theme(); }

  // Returns the monitor holding most of the realised window. An unrealised window, or one on no
  // monitor, gets the primary monitor instead.
  std::optional<Monitor> current_monitor(std::string_view label) override {
    GtkWidget* w = GTK_WIDGET(window(label));
    GdkWindow* gdk = gtk_widget_get_window(w);
    GdkDisplay* display = gtk_widget_get_display(w);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) return primary_monitor();
    return describe_monitor(monitor);
  }

  // The display's primary monitor; where none is marked primary (a bare X
  // server), the first.
  std::optional<Monitor> primary_monitor() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return describe_monitor(monitor);
  }

  // Compares against the physical rectangles that monitors() returns, so x and y are physical too.
  // Edges are half-open: with monitors at x 0 and x 1920, each 1920 wide, x = 1920 lands on the
  // second. Where rectangles overlap, the first in display order wins.
  std::optional<Monitor> monitor_at(double x, double y) override {
    for (const Monitor& m : monitors())
      if (x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
          y < m.position.y + m.size.height)
        return m;
    return std::nullopt;
  }

  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
        out.push_back(describe_monitor(monitor));
    return out;
  }

  // Reads the pointer's logical position and multiplies it by the scale of the monitor under it,
  // or by 1 when none is found. For example, (100, 50) on a scale-2 monitor is (200, 100). No
  // display, seat or pointer gives the default position.
  PhysicalPosition cursor_position() override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return {};
    GdkScreen* screen = nullptr;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    int scale = 1;
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y))
      scale = gdk_monitor_get_scale_factor(monitor);
    return {std::int64_t{x} * scale, std::int64_t{y} * scale};
  }

  // A window that is not maximizable, by GTK or by its configuration, is left as it is. Otherwise
  // GTK's current maximised state decides which way it flips.
  void toggle_maximize(std::string_view label) override {
    if (!flag(label, WindowFlag::Maximizable)) return;
    GtkWindow* w = window(label);
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  }

 private:
  // Null when the shell has no toplevel under the label, as has() relies on.
  GtkWindow* window(std::string_view label) { return shell_.toplevel(label); }
  Shell& shell_;
};

}  // namespace

Plugin window_module(Shell& shell) {
  return plugins::window_module(std::make_shared<GtkWindows>(shell));
}

}  // namespace desk::gtk
