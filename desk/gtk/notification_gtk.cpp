/*
 * Speaks to the desktop notification service on the session bus through GDBus. The connection is
 * opened lazily on first use. available asks the bus daemon whether the service name has an owner.
 * show sends Notify and reports the returned id. close sends CloseNotification without waiting for
 * a reply. on_signals stores the page's callbacks and, on the first call that finds a bus, watches
 * the name's owner and subscribes to two signals, passing on only those that come from that owner.
 * Each asynchronous reply gets its callback through a heap-allocated std::function that the reply
 * handler takes back and frees.
 */
#include "desk/gtk/notification_gtk.h"

#include <gio/gio.h>

#include <string>

#include "desk/gtk/callback_guard.h"
#include "desk/gtk/gobject_ptr.h"

namespace desk::gtk {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

class BusNotifications final : public desk::plugins::NotificationService {
 public:
  // Undoes the watch and subscriptions that on_signals registered with this object as their user
  // data. Subscriptions exist only when a bus was obtained.
  ~BusNotifications() override {
    if (bus_) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    }
    if (watch_) g_bus_unwatch_name(watch_);
  }

  void available(std::function<void(bool)> done) override {
    GDBusConnection* bus = connection();
    // With no bus, done runs synchronously with false.
    if (!bus) return done(false);
    auto* job = new std::function<void(bool)>(std::move(done));
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Ownership of the job passes here, so it is freed on every reply path, success or
          // error.
          std::unique_ptr<std::function<void(bool)>> job(static_cast<std::function<void(bool)>*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // Any failed call, including a reply of the wrong type, leaves present FALSE, so errors
          // read as "not available".
          gboolean present = FALSE;
          if (reply) {
            g_variant_get(reply, "(b)", &present);
            g_variant_unref(reply);
          }
          g_clear_error(&error);
          guard("a notification service query", [&] { (*job)(present); });
        },
        job);
  }

  void show(const desk::plugins::Notice& notice,
            std::function<void(std::optional<std::uint32_t>, std::string)> done) override {
    GDBusConnection* bus = connection();
    if (!bus) return done(std::nullopt, "no session bus");
    // Actions go out as one flat array alternating key and label, e.g. {open, Open} becomes
    // ["open", "Open"].
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto& [key, label] : notice.actions) {
      g_variant_builder_add(&actions, "s", key.c_str());
      g_variant_builder_add(&actions, "s", label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency",
                          g_variant_new_byte(static_cast<guchar>(notice.urgency)));
    // Texts from the page go on the bus only as valid UTF-8.
    auto utf8 = [](const std::string& text) {
      gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
      std::string out = valid;
      g_free(valid);
      return out;
    };
    // Desktops group notifications by the application's desktop entry, and
    // show its icon where the page names none.
    if (!notice.app_id.empty())
      g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                            g_variant_new_string(utf8(notice.app_id).c_str()));
    // Falls back to the app id as icon name, so a page naming no icon gets the desktop entry's
    // icon.
    const std::string& icon = notice.icon.empty() ? notice.app_id : notice.icon;
    // Arguments in Notify's order: app name, replaces-id 0 so that a new notification is made,
    // icon, summary, body, actions, hints, and an expiry of -1 that leaves the timeout to the
    // server.
    GVariant* params = g_variant_new("(susssasa{sv}i)", utf8(notice.app_name).c_str(), 0u,
                                     utf8(icon).c_str(), utf8(notice.title).c_str(),
                                     utf8(notice.body).c_str(), &actions, &hints, -1);
    using Done = std::function<void(std::optional<std::uint32_t>, std::string)>;
    auto* job = new Done(std::move(done));
    g_dbus_connection_call(
        bus, kName, kPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> job(static_cast<Done*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          std::optional<std::uint32_t> id;
          std::string cause;
          if (reply) {
            guint32 value = 0;
            g_variant_get(reply, "(u)", &value);
            g_variant_unref(reply);
            // The service's id, which close and the signal callbacks identify the notification by.
            id = value;
          } else {
            // The caller gets either an id or a cause, never both.
            cause = error && error->message ? error->message : "no answer";
          }
          g_clear_error(&error);
          guard("a notification shown", [&] { (*job)(id, cause); });
        },
        job);
  }

  void close(std::uint32_t id) override {
    GDBusConnection* bus = connection();
    if (!bus) return;
    // Fire-and-forget: no reply type or callback, so errors are dropped.
    g_dbus_connection_call(bus, kName, kPath, kInterface, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, nullptr, nullptr);
  }

  // Each call replaces both callbacks. The watch and subscriptions are made once, on the first
  // call with a bus; later calls only swap the callbacks.
  void on_signals(std::function<void(std::uint32_t, std::string)> on_action,
                  std::function<void(std::uint32_t)> on_closed) override {
    on_action_ = std::move(on_action);
    on_closed_ = std::move(on_closed);
    GDBusConnection* bus = connection();
    if (!bus || watch_) return;
    // Signals count only from the service that owns the name now: anyone
    // on the bus can send a signal that looks like the service's.
    watch_ = g_bus_watch_name_on_connection(
        bus, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
          // Keeps the owner's current unique name, which on_signal compares senders against. It
          // stays empty until the watch first reports an owner, so earlier signals are dropped.
          static_cast<BusNotifications*>(data)->owner_ = owner ? owner : "";
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<BusNotifications*>(data)->owner_.clear();
        },
        this, nullptr);
    for (const char* member : {"ActionInvoked", "NotificationClosed"})
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          bus, kName, kInterface, member, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
          this, nullptr));
  }

 private:
  GDBusConnection* connection() {
    // The bus is fetched synchronously once. A failure is remembered through tried_, so later
    // calls return null without retrying.
    if (!tried_) {
      tried_ = true;
      GError* error = nullptr;
      bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
      g_clear_error(&error);
    }
    return bus_.get();
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* member, GVariant* params, gpointer data) {
    auto* self = static_cast<BusNotifications*>(data);
    guard("a notification service signal", [&] {
      // Drops signals from any sender but the name's current owner, and all signals while the
      // owner is unknown.
      if (!sender || self->owner_.empty() || self->owner_ != sender) return;
      std::string name = member;
      // The type is checked before g_variant_get, whose format must match the value. The "&s" key
      // borrows from params and is copied into a std::string for the callback.
      if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* key = nullptr;
        g_variant_get(params, "(u&s)", &id, &key);
        if (self->on_action_) self->on_action_(id, key ? key : "");
      } else if (name == "NotificationClosed" &&
                 g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        // The close reason is read but only the id is handed on.
        g_variant_get(params, "(uu)", &id, &reason);
        if (self->on_closed_) self->on_closed_(id);
      }
    });
  }

  bool tried_ = false;
  GObjectPtr<GDBusConnection> bus_;
  guint watch_ = 0;
  std::vector<guint> subscriptions_;
  std::string owner_;
  std::function<void(std::uint32_t, std::string)> on_action_;
  std::function<void(std::uint32_t)> on_closed_;
};

}  // namespace

// Making the service opens no connection; that waits for the first call that needs the bus.
std::shared_ptr<desk::plugins::NotificationService> bus_notifications() {
  return std::make_shared<BusNotifications>();
}

}  // namespace desk::gtk
