// The app module on GTK: its listeners hear the loop's exit request, and
// forget a page's registrations when the page goes.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "desk/gtk/callback_guard.h"
#include "desk/gtk/module_parts.h"
#include "desk/modules/app.h"

namespace desk::gtk {

namespace {

struct PageWatch {
  std::shared_ptr<plugins::AppListeners> listeners;
  std::string label;
};

}  // namespace

Plugin app_module(Shell& shell) {
  auto listeners = std::make_shared<plugins::AppListeners>(shell.app());
  shell.on_exit_requested([listeners](int code) {
    listeners->notify(plugins::kExitRequestedEvent, {{"code", code}});
  });
  shell.on_window_created([&shell, listeners](const std::string& label) {
    // A new page's callbacks start again from 1: the old page's
    // registrations must not reach them.
    g_signal_connect_data(
        shell.web_view(label), "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
          if (event != WEBKIT_LOAD_COMMITTED) return;
          auto* watch = static_cast<PageWatch*>(data);
          guard("a page change", [&] { watch->listeners->forget_webview(watch->label); });
        }),
        new PageWatch{listeners, label},
        [](gpointer data, GClosure*) { delete static_cast<PageWatch*>(data); }, GConnectFlags(0));
  });
  return plugins::app_module(std::move(listeners));
}

}  // namespace desk::gtk
