/*
 * Exports tray icons as StatusNotifierItems on the session bus, each with a dbusmenu menu, for a
 * page's tray or for the application's own. PageTrays builds a TrayState and hands it to
 * SniTrayView, whose start() exports the item object, builds the menu server, takes a unique bus
 * name and then watches for the status notifier watcher. Panels read the item through
 * on_get_property, which always reads the current state_, and send clicks and scrolls through
 * on_method. update() swaps in a new state and emits only the change signals whose fields differ,
 * so panels re-read just those properties. Teardown undoes each step that start() reached.
 */
#include "desk/gtk/tray_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "desk/gtk/callback_guard.h"
#include "desk/gtk/gobject_ptr.h"
#include "desk/gtk/sni_protocol.h"

namespace desk::gtk {

namespace {

using sni::kItemInterface;
using sni::kItemXml;
using sni::kWatcherName;
using sni::kWatcherPath;

using plugins::MenuKind;
using plugins::MenuNode;
using plugins::TrayState;


using ErrorPtr = GErrorPtr;

// The protocol's pixmaps are ARGB32 in network byte order.
std::vector<guint8> to_argb(const RgbaImage& image) {
  // Same length as the input; any trailing bytes past a multiple of four stay zero. Each pixel
  // moves alpha to the front, so RGBA bytes (10, 20, 30, 255) become (255, 10, 20, 30).
  std::vector<guint8> argb(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  return argb;
}

// PNG bytes of an image, for a dbusmenu item's icon; empty when it fails.
std::vector<guint8> png_bytes(const RgbaImage& image) {
  // Stays empty when there is no pixbuf or saving fails; on success the bytes are copied out
  // before GCharPtr takes the buffer.
  std::vector<guint8> out;
  auto pixbuf = pixbuf_of(image);
  gchar* buffer = nullptr;
  gsize size = 0;
  if (pixbuf && gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr))
    out.assign(buffer, buffer + size);
  GCharPtr owned(buffer);
  return out;
}

// One key combination, modifiers first in a fixed order and then the key: ctrl and shift with key
// "q" give [["Control", "Shift", "q"]].
GVariant* shortcut(const plugins::Accelerator& a) {
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  if (a.ctrl) g_variant_builder_add(&keys, "s", "Control");
  if (a.alt) g_variant_builder_add(&keys, "s", "Alt");
  if (a.shift) g_variant_builder_add(&keys, "s", "Shift");
  if (a.super) g_variant_builder_add(&keys, "s", "Super");
  g_variant_builder_add(&keys, "s", a.key.c_str());
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&all, g_variant_builder_end(&keys));
  return g_variant_builder_end(&all);
}

// One tray on the session bus: a page's, or the application's own (a
// native one, whose events go to native handlers).
class SniTrayView final : public plugins::TrayView {
 public:
  // The counter is shared by every view in the process, so two views never get the same number.
  // Example: the second view in process 1234, a page's, gets path "/StatusNotifierItem/page2",
  // menu "/StatusNotifierItem/page2/menu" and name "org.kde.StatusNotifierItem-1234-2".
  SniTrayView(Shell& shell, std::shared_ptr<PageMenus> menus, TrayState state)
      : shell_(shell), menus_(std::move(menus)), state_(std::move(state)) {
    static std::atomic<int> serial{0};
    const int n = ++serial;
    // The application's item sits where a bus name alone points (panels
    // that are given a name look there); a page's has a path of its own.
    item_path_ = state_.native ? "/StatusNotifierItem"
                               : "/StatusNotifierItem/page" + std::to_string(n);
    menu_path_ = state_.native ? "/MenuBar" : item_path_ + "/menu";
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  }

  // Each step runs only if start() got that far, since ids stay zero until set. Cancelling before
  // the item is gone makes pending host queries return early in on_host_answer instead of touching
  // this object.
  ~SniTrayView() override {
    if (listener_) menus_->forget(listener_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (host_signal_id_) g_dbus_connection_signal_unsubscribe(bus_.get(), host_signal_id_);
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
    if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
    if (named_) {
      // No reply wanted: watchers that track the item by name drop it now.
      g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", name_.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
  }

  // Steps run in order and stop at the first failure, filling `error`; the destructor undoes
  // whatever was set up before it. The menu is exported before the name is taken, so it is in
  // place by the time a watcher can see the item.
  bool start(std::string& error) {
    GError* raw = nullptr;
    // The shared connection: libdbusmenu-glib exports the menu on it, and a
    // panel looks for the menu under the item's own bus name.
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!bus_) return fail("no D-Bus session bus for the tray: ", raw, error);
    node_.reset(g_dbus_node_info_new_for_xml(kItemXml, &raw));
    if (!node_) return fail("tray interface: ", raw, error);
    static const GDBusInterfaceVTable vtable = {&SniTrayView::on_method,
                                                &SniTrayView::on_get_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(
        bus_.get(), item_path_.c_str(),
        g_dbus_node_info_lookup_interface(node_.get(), kItemInterface), &vtable, this, nullptr,
        &raw);
    if (!object_id_) return fail("cannot export the tray item: ", raw, error);
    // Must exist before draw_menu(), which sets the root on this server.
    server_ = adopt(dbusmenu_server_new(menu_path_.c_str()));
    draw_menu();
    // Redraws the whole menu whenever the page menus change; the id is kept so the destructor can
    // stop the listener.
    listener_ = menus_->on_changed([this] { draw_menu(); });

    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    // A refused call fails here; a reply other than 1 below counts as the name being taken.
    if (!reply) return fail("cannot name the tray item: ", raw, error);
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    if (result != 1 /* PRIMARY_OWNER */) {
      error = "cannot name the tray item: " + name_ + " is taken";
      return false;
    }
    named_ = true;
    // Created only once the item is named; the watcher registration and every host query use it,
    // so the destructor can cancel them all at once.
    cancellable_ = adopt(g_cancellable_new());
    // Called at once when a watcher is already there, and again each time
    // one (re)appears: a panel that restarts forgets every item.
    watch_id_ = g_bus_watch_name_on_connection(
        bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &SniTrayView::on_watcher,
        &SniTrayView::on_watcher_vanished, this, nullptr);
    // The watcher says when a host (a panel that shows items) comes or
    // goes; the answer to each is read from its property.
    if (state_.on_shown)
      host_signal_id_ = g_dbus_connection_signal_subscribe(
          bus_.get(), kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &SniTrayView::on_watcher_signal, this, nullptr);
    return true;
  }

  // Each field is compared before state_ is replaced, and signals go out only after, because
  // panels answer them by reading properties, which come from the new state_. Example: only
  // `visible` going from false to true emits just NewStatus("Active").
  void update(const TrayState& state) override {
    const bool icon = state.icon.has_value() != state_.icon.has_value() ||
                      (state.icon && state.icon->rgba != state_.icon->rgba);
    const bool title = state.title != state_.title;
    const bool tooltip = state.tooltip != state_.tooltip;
    const bool status = state.visible != state_.visible;
    const bool menu = state.menu != state_.menu;
    state_ = state;
    if (icon) emit("NewIcon", nullptr);
    if (title) emit("NewTitle", nullptr);
    if (tooltip) emit("NewToolTip", nullptr);
    if (status) emit("NewStatus", g_variant_new("(s)", status_text()));
    if (menu) draw_menu();
  }

 private:
  // Takes ownership of `raw`, so callers must not free it; a null `raw` gives "unknown error".
  static bool fail(const char* what, GError* raw, std::string& error) {
    ErrorPtr owned(raw);
    error = std::string(what) + (raw ? raw->message : "unknown error");
    return false;
  }

  const char* status_text() const { return state_.visible ? "Active" : "Passive"; }

  // With no destination the signal is broadcast; `params` is null for the signals that carry
  // nothing.
  void emit(const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(bus_.get(), nullptr, item_path_.c_str(), kItemInterface, signal,
                                  params, nullptr);
  }

  // Per-item data for an activation: the node is held weakly, so activating an item whose node has
  // since been dropped does nothing.
  struct Activation {
    PageMenus* menus;
    std::weak_ptr<MenuNode> node;
  };

  // The second argument to activated() is always empty from the tray menu.
  static void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    guard("a tray menu item's activation", [&] {
      auto* a = static_cast<Activation*>(data);
      if (auto node = a->node.lock()) a->menus->activated(*node, "");
    });
  }

  // Builds one dbusmenu item and its children recursively. Separators get only their type;
  // predefined items are always enabled; an item with children becomes a submenu and gets no
  // activation handler, so only leaves report clicks.
  GObjectPtr<DbusmenuMenuitem> exported(const std::shared_ptr<MenuNode>& node) {
    auto item = adopt(dbusmenu_menuitem_new());
    const MenuKind kind = node->menu_kind();
    if (kind == MenuKind::Predefined && node->predefined == plugins::Predefined::Separator) {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      return item;
    }
    dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                   mnemonic_label(node->text).c_str());
    dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED,
                                        kind == MenuKind::Predefined || node->enabled);
    if (kind == MenuKind::Check) {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                     DBUSMENU_MENUITEM_TOGGLE_CHECK);
      dbusmenu_menuitem_property_set_int(item.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         node->checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                       : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
    if (node->accelerator)
      dbusmenu_menuitem_property_set_variant(item.get(), DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                             shortcut(*node->accelerator));
    if (node->icon) {
      std::vector<guint8> png = png_bytes(*node->icon);
      if (!png.empty())
        dbusmenu_menuitem_property_set_byte_array(item.get(), DBUSMENU_MENUITEM_PROP_ICON_DATA,
                                                  png.data(), png.size());
    }
    if (node->has_items()) {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      for (const auto& child : node->items)
        dbusmenu_menuitem_child_append(item.get(), exported(child).get());
      return item;
    }
    // The Activation is deleted by the destroy notify when this handler is disconnected, so each
    // leaf owns exactly one.
    g_signal_connect_data(
        item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
        new Activation{menus_.get(), node},
        [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
    return item;
  }

  // The whole tree is rebuilt and swapped in on each call; with no menu the root is left empty.
  void draw_menu() {
    auto root = adopt(dbusmenu_menuitem_new());
    if (state_.menu)
      for (const auto& child : state_.menu->items)
        dbusmenu_menuitem_child_append(root.get(), exported(child).get());
    dbusmenu_server_set_root(server_.get(), root.get());
  }

  // `owner` is the watcher's unique name, so the call reaches the watcher that appeared. The
  // registration is asynchronous and its callback gets no pointer to this object.
  static void on_watcher(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<SniTrayView*>(data);
    guard("registering a tray item", [&] {
      // A page's item shares its connection with the application's, whose
      // object sits at the path that a bus name alone stands for; so it is
      // registered by its own object path.
      const std::string& service = self->state_.native ? self->name_ : self->item_path_;
      g_dbus_connection_call(bus, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                             g_variant_new("(s)", service.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable_.get(),
                             &SniTrayView::on_registered, nullptr);
      // A new watcher may already have a host, so visibility is asked for on each appearance.
      self->ask_for_host();
    });
  }

  // With no watcher the item cannot be shown, so visibility drops to false.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    guard("the tray's watcher leaving", [&] { static_cast<SniTrayView*>(data)->set_shown(false); });
  }

  // Other watcher signals, such as item registrations, are ignored.
  static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* signal, GVariant*, gpointer data) {
    std::string_view name(signal);
    if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")
      guard("a tray host change", [&] { static_cast<SniTrayView*>(data)->ask_for_host(); });
  }

  // Nothing is asked when no one listens for visibility. NO_AUTO_START keeps the query from
  // launching a watcher.
  void ask_for_host() {
    if (!state_.on_shown) return;
    g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath,
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           cancellable_.get(), &SniTrayView::on_host_answer, this);
  }

  // Touches the item only when the call was not cancelled: a cancelled
  // call means the item is gone.
  static void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
    ErrorPtr error(raw);
    // A cancelled call means the view may be destroyed, so `data` is not touched; any other error
    // counts as not shown.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    bool shown = false;
    if (reply) {
      GVariantPtr value;
      GVariant* raw_value = nullptr;
      g_variant_get(reply.get(), "(v)", &raw_value);
      value.reset(raw_value);
      // A value that is not a boolean also counts as not shown.
      shown = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
              g_variant_get_boolean(value.get());
    }
    guard("the tray host's answer", [&] { static_cast<SniTrayView*>(data)->set_shown(shown); });
  }

  // Reports only changes; shown_ starts false, so a first answer of false reports nothing.
  void set_shown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    if (state_.on_shown) state_.on_shown(shell_.app(), shown);
  }

  // May run after the item has gone: touches nothing of it.
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw));
    ErrorPtr error(raw);
    if (error && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
      g_warning("the status notifier watcher refused a tray item: %s", error->message);
  }

  // Every method, including unknown ones, gets an empty reply before any handler runs.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
    // Answer first: a handler may block (quitting stops the services), and
    // the panel should not wait on it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    guard("a tray event", [&] {
      auto* self = static_cast<SniTrayView*>(data);
      std::string_view name(method);
      App& app = self->shell_.app();
      if (name == "Scroll") {
        if (self->state_.native) return;  // means nothing to the application's tray
        gint32 delta = 0;
        const gchar* orientation = "";
        // `&s` borrows the string from `params`, which outlives this call.
        g_variant_get(params, "(i&s)", &delta, &orientation);
        plugins::deliver_tray_event(
            app, self->state_, plugins::tray_wheel_event(self->state_.id, delta, orientation));
        return;
      }
      gint32 x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      // Activate maps to Left, SecondaryActivate to Middle, and anything else, ContextMenu
      // included, to Right.
      const char* button = name == "Activate"            ? "Left"
                           : name == "SecondaryActivate" ? "Middle"
                                                         : "Right";
      // Copied first: the handler may change the tray, but a menu shown
      // here must not outlive what it shows.
      TrayState state = self->state_;
      if (state.native) {
        // The application's tray gets no click for ContextMenu; the button name's first letter
        // picks left or middle.
        if (name != "ContextMenu") native_click(app, state, button[0] == 'L');
      } else {
        plugins::deliver_tray_event(app, state,
                                    plugins::tray_click_event(state.id, button, x, y));
      }
      // Panels normally render the exported menu themselves; this is for
      // the ones that ask the item to show it.
      if (name == "ContextMenu" && state.menu) self->menus_->popup_on_screen(state.menu, x, y);
    });
  }

  // A click as a mouse delivers it to the application: press, then release.
  static void native_click(App& app, const TrayState& state, bool left) {
    // Nothing happens without an icon handler; otherwise the handler sees a Down and then an Up
    // for the same button.
    if (!state.on_icon) return;
    const MouseButton button = left ? MouseButton::Left : MouseButton::Middle;
    state.on_icon(app, TrayIconEvent{TrayIconEvent::Kind::Click, button, ButtonState::Down});
    state.on_icon(app, TrayIconEvent{TrayIconEvent::Kind::Click, button, ButtonState::Up});
  }

  // When `error` is given, a null value never goes back without an error set: a generic failure is
  // filled in when property() left it empty.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    GVariant* value = guard("a tray item property", static_cast<GVariant*>(nullptr), [&] {
      return static_cast<SniTrayView*>(data)->property(property, error);
    });
    if (!value && error && !*error)
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "property %s failed", property);
    return value;
  }

  // Every answer reads the current state_, so after update() panels see new values.
  GVariant* property(const gchar* property, GError** error) {
    const TrayState& s = state_;
    std::string_view name(property);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(s.id.c_str());
    if (name == "Title") return g_variant_new_string(s.title.c_str());
    if (name == "Status") return g_variant_new_string(status_text());
    // An empty name sends panels to IconPixmap.
    if (name == "IconName") return g_variant_new_string("");
    if (name == "IconPixmap") return pixmaps();
    if (name == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(), s.tooltip.c_str(), "");
    // False makes a panel call Activate on a left click rather than open
    // the menu itself.
    if (name == "ItemIsMenu") return g_variant_new_boolean(s.menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(menu_path_.c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // An empty array when there is no icon or it has no pixels, otherwise one entry.
  // g_variant_new_fixed_array copies the bytes, so the local vector may go once it returns.
  GVariant* pixmaps() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (state_.icon && !state_.icon->rgba.empty()) {
      std::vector<guint8> argb = to_argb(*state_.icon);
      g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(state_.icon->width),
                            static_cast<gint32>(state_.icon->height),
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(),
                                                      argb.size(), 1));
    }
    return g_variant_builder_end(&builder);
  }

  // A reference: the shell must outlive the view.
  Shell& shell_;
  std::shared_ptr<PageMenus> menus_;
  TrayState state_;
  std::string item_path_, menu_path_, name_;
  GObjectPtr<GDBusConnection> bus_;
  GNodeInfoPtr node_;
  GObjectPtr<DbusmenuServer> server_;
  GObjectPtr<GCancellable> cancellable_;
  // Zero in each id, and false in named_, means that step of start() was not reached, which the
  // destructor relies on.
  guint object_id_ = 0;
  guint watch_id_ = 0;
  guint host_signal_id_ = 0;
  int listener_ = 0;
  bool named_ = false;
  // The last visibility passed to on_shown.
  bool shown_ = false;
};

}  // namespace

PageTrays::PageTrays(Shell& shell, std::shared_ptr<PageMenus> menus)
    : shell_(shell), menus_(std::move(menus)) {}

PageTrays::~PageTrays() = default;

// Shows the resource's state as it is now; later changes reach the view through update().
std::unique_ptr<plugins::TrayView> PageTrays::show(std::shared_ptr<plugins::TrayResource> tray,
                                                   std::string& error) {
  return show_state(tray->state, error);
}

// The id and title fall back to the tooltip when the configuration leaves them empty.
// menu_on_left_click is false so a left click reaches Activate and becomes a native click.
std::unique_ptr<plugins::TrayView> PageTrays::show_app_tray(TrayIcon tray, std::string& error) {
  const auto& configuration = shell_.app().context().configuration;
  TrayState state;
  state.native = true;
  state.id = configuration.identifier.empty() ? tray.tooltip : configuration.identifier;
  state.title = configuration.product_name.empty() ? tray.tooltip : configuration.product_name;
  state.icon = std::move(tray.icon);
  state.tooltip = std::move(tray.tooltip);
  state.menu = std::move(tray.menu);
  state.menu_on_left_click = false;
  state.on_icon = std::move(tray.on_icon);
  state.on_shown = std::move(tray.on_shown);
  return show_state(std::move(state), error);
}

std::unique_ptr<plugins::TrayView> PageTrays::show_state(TrayState state, std::string& error) {
  // The connection is fetched once and kept for the life of PageTrays; a failure here is ignored,
  // since each view's start() fetches the bus itself and reports it.
  if (!bus_) bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  auto view = std::make_unique<SniTrayView>(shell_, menus_, std::move(state));
  // On failure the half-started view is destroyed here, undoing what it set up, and `error` holds
  // the reason.
  if (!view->start(error)) return nullptr;
  return view;
}

}  // namespace desk::gtk
