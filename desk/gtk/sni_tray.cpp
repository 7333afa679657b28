/*
 * Shows the application's tray icon as a StatusNotifierItem on the session bus. SniTray::create
 * builds a DbusTray and calls start. start gets the shared session connection, exports the item
 * object, builds the SniMenu, takes a bus name of the item's own, and then watches the watcher and
 * its host signals. Each time a watcher appears, the item registers its name there and asks
 * whether a host is registered, and set_shown passes only changes on to on_shown. Panel calls
 * arrive in on_method and on_get_property, which turn clicks, menu requests and property reads
 * into the tray's callbacks and values.
 */
#include "desk/gtk/sni_tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <utility>
#include <vector>

#include "desk/app.h"
#include "desk/gtk/callback_guard.h"
#include "desk/gtk/sni_menu.h"
#include "desk/gtk/sni_protocol.h"

namespace desk {

namespace {

using gtk::sni::kItemInterface;
using gtk::sni::kItemXml;
using gtk::sni::kWatcherName;
using gtk::sni::kWatcherPath;

// Fixed object paths on the shared connection. The Menu property hands kMenuPath to panels, and
// SniMenu exports the menu there.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// The protocol's pixmaps are ARGB32 in network byte order: A, R, G, B.
std::vector<guint8> to_argb(const RgbaImage& image) {
  // The output is the same size as the input, and a trailing group of fewer than four bytes stays
  // zero. Example: RGBA bytes 10,20,30,255 become 255,10,20,30.
  std::vector<guint8> argb(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  return argb;
}

class DbusTray final : public SniTray {
 public:
  // The pixels are converted once here, because IconPixmap and ToolTip read argb_ on every
  // request. Id and Title fall back to the tooltip when the configuration leaves identifier or
  // product name empty.
  DbusTray(App& app, TrayIcon tray) : app_(app), tray_(std::move(tray)) {
    argb_ = to_argb(tray_.icon);
    const auto& configuration = app_.context().configuration;
    id_ = configuration.identifier.empty() ? tray_.tooltip : configuration.identifier;
    title_ = configuration.product_name.empty() ? tray_.tooltip : configuration.product_name;
  }

  // Teardown order matters here. The watches stop first, so no new callbacks start. Pending calls
  // are cancelled next, so on_host_answer returns without touching the freed item. Only then is
  // the object unexported.
  ~DbusTray() override {
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (host_signal_id_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), host_signal_id_);
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    // bus_name_ is set only after RequestName granted the name, so an item that failed earlier in
    // start releases nothing.
    if (!bus_name_.empty()) {
      // No reply wanted: the name goes with the connection anyway.
      g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", bus_name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
  }

  // Any failure returns false with error set. The destructor then undoes only the steps whose ids
  // or name were recorded.
  bool start(std::string& error) {
    GError* raw = nullptr;
    // The shared session connection: libdbusmenu-glib exports the menu on
    // it, and a panel looks for the menu under the item's own bus name.
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    // raw stays null after each success, so the same variable serves every call below.
    if (!bus_) return fail("no D-Bus session bus for the tray: ", raw, error);

    node_.reset(g_dbus_node_info_new_for_xml(kItemXml, &raw));
    if (!node_) return fail("tray interface: ", raw, error);
    static const GDBusInterfaceVTable vtable = {&DbusTray::on_method, &DbusTray::on_get_property,
                                                nullptr, {}};
    // this is the user data for both handlers. The destructor unregisters the object before the
    // item is freed.
    object_id_ = g_dbus_connection_register_object(
        bus_.get(), kItemPath, g_dbus_node_info_lookup_interface(node_.get(), kItemInterface),
        &vtable, this, nullptr, &raw);
    if (object_id_ == 0) return fail("cannot export the tray item: ", raw, error);

    // Chosen item ids reach on_menu as a MenuEvent. on_menu may be empty, and then a choice does
    // nothing.
    menu_ = std::make_unique<SniMenu>(kMenuPath, tray_.menu, [this](const std::string& id) {
      if (tray_.on_menu) tray_.on_menu(app_, MenuEvent{id});
    });

    // The suffix joins the process id with a counter shared by every item in the process. Example:
    // the second item of process 4242 asks for the suffix -4242-2, so two items do not ask for one
    // name.
    static std::atomic<int> serial{0};
    std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                       std::to_string(++serial);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
    if (!reply) return fail("cannot name the tray item: ", raw, error);
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // With DO_NOT_QUEUE, any answer other than primary owner (already owner included) fails start
    // rather than waiting in line.
    if (result != 1 /* PRIMARY_OWNER */) {
      error = "cannot name the tray item: " + name + " is taken";
      return false;
    }
    bus_name_ = std::move(name);

    // It is created before the watches, because their callbacks pass it to every call they make.
    cancellable_.reset(g_cancellable_new());
    // Called at once when a watcher is already there, and again each time
    // one (re)appears: a panel that restarts forgets every item.
    watch_id_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName,
                                               G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &DbusTray::on_watcher_appeared,
                                               &DbusTray::on_watcher_vanished, this, nullptr);
    // The watcher says when a host (a panel that shows items) comes or
    // goes; the answer to each is read from its property.
    host_signal_id_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &DbusTray::on_watcher_signal, this, nullptr);
    return true;
  }

 private:
  // Takes ownership of raw and frees it on return. A null raw reports "unknown error".
  static bool fail(const char* what, GError* raw, std::string& error) {
    ErrorPtr owned(raw);
    error = std::string(what) + (raw ? raw->message : "unknown error");
    return false;
  }

  // owner is the watcher's unique name, so registration goes to the copy that just appeared. The
  // host query goes to the well-known name.
  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                  gpointer data) {
    auto* self = static_cast<DbusTray*>(data);
    gtk::guard("registering the tray item", [&] {
      g_dbus_connection_call(bus, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                             g_variant_new("(s)", self->bus_name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable_.get(),
                             &DbusTray::on_registered, nullptr);
      self->ask_for_host();
    });
  }

  // With no watcher there is no host to show the item, so it reports hidden.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    gtk::guard("the tray's watcher leaving", [&] { static_cast<DbusTray*>(data)->set_shown(false); });
  }

  // Both signals lead to the same query, so the current value is read instead of inferred from
  // which signal came.
  static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* signal, GVariant*, gpointer data) {
    std::string_view name(signal);
    if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
      gtk::guard("a tray host change", [&] { static_cast<DbusTray*>(data)->ask_for_host(); });
  }

  // NO_AUTO_START keeps the query from starting a watcher. When none runs, the call fails and
  // on_host_answer reports hidden.
  void ask_for_host() {
    g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath,
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           cancellable_.get(), &DbusTray::on_host_answer, this);
  }

  // Touches the item only when the call was not cancelled: a cancelled
  // call means the item is gone.
  static void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw);
    ErrorPtr error(raw);
    // Only cancellation is skipped. Any other failure leaves shown false, as if no host were
    // registered.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    bool shown = false;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      // A value of any type other than boolean also counts as hidden.
      shown = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    gtk::guard("the tray host's answer", [&] { static_cast<DbusTray*>(data)->set_shown(shown); });
  }

  // Only changes reach on_shown. Two true answers in a row, for example after a watcher restarts,
  // fire it once.
  void set_shown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    if (tray_.on_shown) tray_.on_shown(app_, shown);
  }

  // Runs after the item may be gone (a cancelled call still completes), so
  // it touches nothing of it.
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw);
    // The reply carries nothing needed. Only a refusal that is not a cancellation is logged.
    if (reply) g_variant_unref(reply);
    ErrorPtr error(raw);
    if (error && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
      g_warning("the status notifier watcher refused the tray item: %s", error->message);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<DbusTray*>(data);
    // Answer first: a handler may block (quitting stops the services), and
    // the panel should not wait on it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    gtk::guard("a tray item call", [&] { self->answer(method, params); });
  }

  void answer(std::string_view name, GVariant* params) {
    DbusTray* self = this;
    if (name == "Activate") {
      // A left click, as a mouse delivers it: press, then release.
      self->click(MouseButton::Left);
    } else if (name == "SecondaryActivate") {
      // SecondaryActivate is delivered as a middle click: press, then release.
      self->click(MouseButton::Middle);
    } else if (name == "ContextMenu") {
      // Panels normally render the exported menu themselves; this is for
      // the ones that ask the item to show it.
      gint32 x = 0, y = 0;
      // The panel gives screen coordinates. popup does nothing when there is no display.
      g_variant_get(params, "(ii)", &x, &y);
      self->menu_->popup(x, y);
    }
    // Scroll means nothing to this item.
  }

  // Each click is two on_icon calls in order, Down then Up. Without on_icon nothing is sent.
  void click(MouseButton button) {
    if (!tray_.on_icon) return;
    tray_.on_icon(app_, TrayIconEvent{TrayIconEvent::Kind::Click, button, ButtonState::Down});
    tray_.on_icon(app_, TrayIconEvent{TrayIconEvent::Kind::Click, button, ButtonState::Up});
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    GVariant* value = gtk::guard("a tray item property", static_cast<GVariant*>(nullptr), [&] {
      return static_cast<DbusTray*>(data)->property(property, error);
    });
    // When the read yields null without setting an error, a generic failure naming the property is
    // set, so the caller still gets an error.
    if (!value && error && !*error)
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "property %s failed", property);
    return value;
  }

  GVariant* property(const gchar* property, GError** error) {
    DbusTray* self = this;
    std::string_view name(property);
    // Status is always Active and IconName empty, so the icon reaches panels only through
    // IconPixmap.
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->id_.c_str());
    if (name == "Title") return g_variant_new_string(self->title_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "IconName") return g_variant_new_string("");
    if (name == "IconPixmap") return self->pixmaps();
    // The tooltip has an empty icon name and description. Its title is the tooltip text, and its
    // pixmap is the item's own.
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", self->pixmaps(), self->tray_.tooltip.c_str(),
                           "");
    }
    // False so that a panel calls Activate on a left click rather than
    // opening the menu itself.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // The path SniMenu exported at on this same connection, so panels reach it through the item's
    // bus name.
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // Any name not handled above fails with UnknownProperty and returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // One pixmap at the icon's own width and height, or an empty array when the image had no bytes.
  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (!argb_.empty()) {
      g_variant_builder_add(
          &builder, "(ii@ay)", static_cast<gint32>(tray_.icon.width),
          static_cast<gint32>(tray_.icon.height),
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1));
    }
    return g_variant_builder_end(&builder);
  }

  App& app_;
  TrayIcon tray_;
  std::vector<guint8> argb_;
  std::string id_, title_;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus_;
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node_;
  std::unique_ptr<GCancellable, GObjectUnref> cancellable_;
  std::unique_ptr<SniMenu> menu_;
  // Empty until RequestName grants the name. The destructor releases the name only when it is set.
  std::string bus_name_;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  guint host_signal_id_ = 0;
  // It starts false, so the first true answer reaches on_shown and a first false answer does not.
  bool shown_ = false;
};

}  // namespace

// Returns null with error set when start fails. The partly started item is destroyed, which undoes
// the steps it had taken.
std::unique_ptr<SniTray> SniTray::create(App& app, TrayIcon tray, std::string& error) {
  auto item = std::make_unique<DbusTray>(app, std::move(tray));
  if (!item->start(error)) return nullptr;
  return item;
}

}  // namespace desk
