// The event module on GTK: the page listeners of the core, and each
// window's own events sent to them: resize, move, focus, blur,
// theme-changed, scale-change, close-requested, destroyed, and the file
// drops of a window whose configuration enables them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

#include "desk/gtk/callback_guard.h"
#include "desk/gtk/file_drop.h"
#include "desk/gtk/module_parts.h"
#include "desk/gtk/window_geometry.h"
#include "desk/modules/event.h"

namespace desk::gtk {

namespace {

using json = nlohmann::json;
namespace events = plugins::window_events;

// One window's watch: what it last reported, so that only changes are sent.
struct WindowWatch {
  WindowWatch(Shell* s, std::shared_ptr<plugins::EventBus> b, std::string l)
      : shell(s), bus(std::move(b)), label(std::move(l)) {}
  Shell* shell;
  std::shared_ptr<plugins::EventBus> bus;
  std::string label;
  // Size and position start at values meant to differ from what a window reports, so the first
  // configure event sends both resize and move.
  plugins::PhysicalSize size{-1, -1};
  plugins::PhysicalPosition position{INT64_MIN, INT64_MIN};
  // Set from the window in watch_window before any handler is connected, so the first scale
  // notification is compared with the real starting scale.
  int scale = 0;

  // Every event of a watch goes only to listeners that target this window's label.
  void emit(std::string_view event, const json& payload) {
    bus->emit(event, payload, plugins::EventTarget::window(label));
  }
};

// Hands each connection a reference of its own to the watch.
template <typename Callback>
void connect(gpointer instance, const char* signal, Callback callback,
             const std::shared_ptr<WindowWatch>& watch) {
  // Each handler holds its own heap shared_ptr, freed by the destroy notify when that handler is
  // disconnected, so the watch lives until the last handler on the window or view is gone.
  g_signal_connect_data(
      instance, signal, G_CALLBACK(callback), new std::shared_ptr<WindowWatch>(watch),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WindowWatch>*>(data); },
      GConnectFlags(0));
}

// The signal data is a pointer to a shared_ptr, not to the watch, so it is dereferenced twice.
WindowWatch& watch_of(gpointer data) { return **static_cast<std::shared_ptr<WindowWatch>*>(data); }

// Size and position are compared separately: a window moved without being resized sends only move,
// and one resized in place sends only resize.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  WindowWatch& w = watch_of(data);
  guard("a window's configure event", [&] {
    GtkWindow* window = GTK_WINDOW(widget);
    plugins::PhysicalSize size = inner_size(window);
    plugins::PhysicalPosition position = inner_position(window);
    if (size != w.size) {
      w.size = size;
      w.emit(events::kResize, plugins::to_json(size));
    }
    if (position != w.position) {
      w.position = position;
      w.emit(events::kMove, plugins::to_json(position));
    }
  });
  // FALSE lets GTK's own handling of the configure event go on.
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  guard("a window's focus", [&] { watch_of(data).emit(events::kFocus, nullptr); });
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  guard("a window's blur", [&] { watch_of(data).emit(events::kBlur, nullptr); });
  return FALSE;
}

// The scale-factor property may notify without a real change; only a different integer scale is
// sent, together with the window's inner size at that moment.
void on_scale(GtkWidget* widget, GParamSpec*, gpointer data) {
  WindowWatch& w = watch_of(data);
  guard("a window's scale change", [&] {
    int scale = scale_of(GTK_WINDOW(widget));
    if (scale == w.scale) return;
    w.scale = scale;
    w.emit(events::kScaleChange, {{"scaleFactor", static_cast<double>(scale)},
                                  {"size", plugins::to_json(inner_size(GTK_WINDOW(widget)))}});
  });
}

void on_destroy(GtkWidget*, gpointer data) {
  WindowWatch& w = watch_of(data);
  guard("a window's end", [&] {
    // destroyed is emitted before the label's page listeners are forgotten, so this window's own
    // listeners still hear it.
    w.emit(events::kDestroyed, nullptr);
    w.bus->forget_webview(w.label);
  });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only a committed load counts as a new page; the earlier load stages keep the old page's
  // listeners.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page's callbacks start again from 1: the old page's listeners
  // must not reach them.
  WindowWatch& w = watch_of(data);
  guard("a page change", [&] { w.bus->forget_webview(w.label); });
}

// Sends twk://theme-changed to every window when the desktop's theme
// changes; disconnects when the module goes.
class ThemeWatch {
 public:
  // theme_ starts at the current desktop theme, so the first notification is compared with it;
  // with no default settings no handler is connected and the watch never fires.
  ThemeWatch(Shell& shell, std::shared_ptr<plugins::EventBus> bus)
      : shell_(shell), bus_(std::move(bus)), theme_(desktop_theme()) {
    settings_ = gtk_settings_get_default();
    if (!settings_) return;
    for (const char* property :
         {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"})
      handlers_.push_back(g_signal_connect(settings_, property, G_CALLBACK(changed), this));
  }
  // Disconnecting keeps `changed` from running with a destroyed `this`; handlers_ is empty
  // whenever settings_ is null.
  ~ThemeWatch() {
    for (gulong id : handlers_) g_signal_handler_disconnect(settings_, id);
  }
  ThemeWatch(const ThemeWatch&) = delete;
  ThemeWatch& operator=(const ThemeWatch&) = delete;

 private:
  // Both watched properties may notify for one switch of theme; comparing with theme_ sends a
  // single event per actual change.
  static void changed(GtkSettings*, GParamSpec*, gpointer data) {
    auto* self = static_cast<ThemeWatch*>(data);
    guard("a theme change", [&] {
      std::string theme = desktop_theme();
      if (theme == self->theme_) return;
      self->theme_ = theme;
      for (const std::string& label : self->shell_.window_labels())
        self->bus_->emit(events::kThemeChanged, json(theme), plugins::EventTarget::window(label));
    });
  }

  Shell& shell_;
  std::shared_ptr<plugins::EventBus> bus_;
  std::string theme_;
  GtkSettings* settings_ = nullptr;  // GTK's own, for the life of the process
  std::vector<gulong> handlers_;
};

void watch_window(Shell& shell, const std::shared_ptr<plugins::EventBus>& bus,
                  const std::string& label) {
  GtkWindow* window = shell.toplevel(label);
  WebKitWebView* view = shell.web_view(label);
  // A window lacking a toplevel or a web view is not watched at all.
  if (!window || !view) return;
  auto watch = std::make_shared<WindowWatch>(&shell, bus, label);
  watch->scale = scale_of(window);
  connect(window, "configure-event", on_configure, watch);
  connect(window, "focus-in-event", on_focus_in, watch);
  connect(window, "focus-out-event", on_focus_out, watch);
  connect(window, "notify::scale-factor", on_scale, watch);
  connect(window, "destroy", on_destroy, watch);
  connect(view, "load-changed", on_load_changed, watch);
  const WindowEntry* entry = configured_window(shell, label);
  // A window with no configuration entry gets file drops; a configured one only when its entry
  // enables them.
  if (!entry || entry->drag_drop_enabled) watch_file_drops(view, label, bus);
}

}  // namespace

Plugin event_module(Shell& shell) {
  auto bus = std::make_shared<plugins::EventBus>(shell.app());
  // The shell is captured by reference, so it must outlive these callbacks.
  shell.on_window_created([&shell, bus](const std::string& label) { watch_window(shell, bus, label); });
  shell.on_close_requested([bus](const std::string& label) {
    bus->emit(events::kCloseRequested, nullptr, plugins::EventTarget::window(label));
  });
  auto theme = std::make_shared<ThemeWatch>(shell, bus);
  Plugin plugin = plugins::event_module(bus);
  // The theme watch lives as long as the module's commands.
  auto listen = std::move(plugin.commands["listen"]);
  // Capturing `theme` ties the ThemeWatch's life to the command map; the listen command itself
  // runs unchanged.
  plugin.commands["listen"] = [listen = std::move(listen), theme](App& app, Call call) {
    listen(app, std::move(call));
  };
  return plugin;
}

}  // namespace desk::gtk
