#include "desk/gtk/sni_menu.h"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <memory>
#include <utility>

#include "desk/gtk/callback_guard.h"

namespace desk {

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace

// What a signal handler needs to know about its item: whose it is and its id.
struct SniMenu::Entry {
  SniMenu* owner;
  std::string id;

  void activate() const {
    if (owner->on_activate_) owner->on_activate_(id);
  }
  static void on_dbusmenu_activated(DbusmenuMenuitem*, guint, gpointer data) {
    gtk::guard("a tray menu item", [&] { static_cast<Entry*>(data)->activate(); });
  }
  static void on_gtk_activated(GtkMenuItem*, gpointer data) {
    gtk::guard("a tray menu item", [&] { static_cast<Entry*>(data)->activate(); });
  }
};

struct SniMenu::Exported {
  GPtr<DbusmenuServer> server;
  // Each exported item with the handler that points into our entries; the
  // handlers go before the entries do.
  std::vector<std::pair<GPtr<DbusmenuMenuitem>, gulong>> items;

  ~Exported() {
    for (auto& [item, handler] : items) g_signal_handler_disconnect(item.get(), handler);
  }
};

struct SniMenu::Popup {
  GtkWidget* widget;
  explicit Popup(GtkWidget* menu) : widget(GTK_WIDGET(g_object_ref_sink(menu))) {}
  ~Popup() {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  }
};

SniMenu::SniMenu(const std::string& object_path, Menu menu, ActivateHandler on_activate)
    : menu_(std::move(menu)), on_activate_(std::move(on_activate)) {
  exported_ = std::make_unique<Exported>();
  exported_->server.reset(dbusmenu_server_new(object_path.c_str()));
  GPtr<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
  for (const MenuItem& item : menu_.items) {
    GPtr<DbusmenuMenuitem> exported(dbusmenu_menuitem_new());
    gulong handler = 0;
    if (item.kind == MenuItem::Kind::Separator) {
      dbusmenu_menuitem_property_set(exported.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      entries_.push_back(nullptr);
    } else {
      dbusmenu_menuitem_property_set(exported.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                     item.label.c_str());
      dbusmenu_menuitem_property_set_bool(exported.get(), DBUSMENU_MENUITEM_PROP_ENABLED,
                                          item.enabled);
      entries_.push_back(std::make_unique<Entry>(Entry{this, item.id}));
      handler = g_signal_connect(exported.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                 G_CALLBACK(Entry::on_dbusmenu_activated), entries_.back().get());
    }
    dbusmenu_menuitem_child_append(root.get(), exported.get());
    if (handler != 0) exported_->items.emplace_back(std::move(exported), handler);
  }
  dbusmenu_server_set_root(exported_->server.get(), root.get());
}

SniMenu::~SniMenu() {
  popup_.reset();
  exported_.reset();
}

void SniMenu::popup(int x, int y) {
  if (!gdk_display_get_default()) return;
  // A fresh menu each time: the previous one may still be finishing the
  // activation that closed it, so it is only destroyed here or at the end.
  GtkWidget* widget = gtk_menu_new();
  for (std::size_t i = 0; i < menu_.items.size(); ++i) {
    const MenuItem& item = menu_.items[i];
    GtkWidget* entry;
    if (item.kind == MenuItem::Kind::Separator) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_signal_connect(entry, "activate", G_CALLBACK(Entry::on_gtk_activated), entries_[i].get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
  }
  gtk_widget_show_all(widget);
  popup_ = std::make_unique<Popup>(widget);
  // Placed at the point the panel gives. A D-Bus call carries no input
  // event, yet the menu takes its pointer grab from one: this press of the
  // seat's pointer at that point stands for the click the panel saw.
  GdkWindow* root = gdk_get_default_root_window();
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(root));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> trigger(gdk_event_new(GDK_BUTTON_PRESS),
                                                                gdk_event_free);
  trigger->button.window = GDK_WINDOW(g_object_ref(root));  // the event owns it
  trigger->button.send_event = TRUE;
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.x = trigger->button.x_root = x;
  trigger->button.y = trigger->button.y_root = y;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  if (pointer) gdk_event_set_device(trigger.get(), pointer);
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(popup_->widget), root, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger.get());
}

}  // namespace desk
