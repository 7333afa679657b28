/*
 * Builds the standard plug-ins by giving each toolkit-free plug-in its desktop part: GIO's default
 * URI handler as the shell plug-in's address opener, the GTK dialogs, and the bus notification
 * service. The file system, process and updater plug-ins take no part. Each call builds a new
 * plug-in.
 */
#include "desk/gtk/plugins.h"

#include <gio/gio.h>

#include <memory>

#include "desk/gtk/callback_guard.h"
#include "desk/gtk/dialog_gtk.h"
#include "desk/gtk/notification_gtk.h"
#include "desk/plugins/fs.h"
#include "desk/plugins/process.h"
#include "desk/plugins/shell.h"
#include "desk/plugins/updater.h"

namespace desk::gtk {

namespace {

// Addresses go to the handler the desktop associates with their scheme.
class GioOpener final : public desk::plugins::AddressOpener {
 public:
  void open(const std::string& address,
            std::function<void(std::optional<std::string>)> done) override {
    // The callback goes on the heap because the launch finishes after open returns. The completion
    // takes it back into a unique_ptr, so it is freed once it has run.
    auto* job = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_app_info_launch_default_for_uri_async(
        address.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::string>)>> job(
              static_cast<std::function<void(std::optional<std::string>)>*>(data));
          GError* error = nullptr;
          gboolean ok = g_app_info_launch_default_for_uri_finish(result, &error);
          std::optional<std::string> failure;
          // A failure without a message still reports as "no handler". Success passes an empty
          // optional.
          if (!ok) failure = error && error->message ? error->message : "no handler";
          g_clear_error(&error);
          guard("an address handed to the desktop", [&] { (*job)(std::move(failure)); });
        },
        job);
  }
};

}  // namespace

Plugin shell_plugin() { return desk::plugins::shell_plugin(std::make_shared<GioOpener>()); }
Plugin dialog_plugin() { return desk::plugins::dialog_plugin(gtk_dialogs()); }
Plugin notification_plugin() { return desk::plugins::notification_plugin(bus_notifications()); }
Plugin fs_plugin() { return desk::plugins::fs_plugin(); }
Plugin process_plugin() { return desk::plugins::process_plugin(); }
Plugin UpdaterBuilder::build() const { return desk::plugins::updater_plugin(); }

}  // namespace desk::gtk
