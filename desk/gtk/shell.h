// What the toolkit parts of the core modules get from the GTK application:
// its windows and web views by label, and word of each window it makes.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desk/app.h"
#include "desk/plugin.h"

namespace desk::gtk {

class Shell {
 public:
  virtual ~Shell() = default;
  virtual App& app() = 0;
  // The toplevel of the window with this label, or null.
  virtual GtkWindow* toplevel(std::string_view label) = 0;
  // The window's content: a vertical box whose last child is the web view
  // (a menu bar goes above it). Null for no such window.
  virtual GtkBox* content(std::string_view label) = 0;
  // The web view with this label, or null.
  virtual WebKitWebView* web_view(std::string_view label) = 0;
  // Every window's label, in label order.
  virtual std::vector<std::string> window_labels() const = 0;
  // Called with the label of each window once it exists, before it is shown.
  virtual void on_window_created(std::function<void(const std::string& label)> observer) = 0;
  // Called when a window is asked to close, before the window-event hook
  // decides whether it does.
  virtual void on_close_requested(std::function<void(const std::string& label)> observer) = 0;
  // Called when the loop is asked to exit, with the code it will exit with.
  virtual void on_exit_requested(std::function<void(int code)> observer) = 0;
};

// The shell's own modules (app, path, event, window, webview, image,
// resources, menu, tray), each a named set of commands like a plug-in.
// They are routed before the application's plug-ins.
// `trays`, when given, gets the tray module's toolkit part, through which
// the application shows its own tray.
class PageTrays;
std::vector<Plugin> core_modules(Shell& shell, std::shared_ptr<PageTrays>* trays = nullptr);

}  // namespace desk::gtk
