#include "desk/gtk/menu_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <utility>

#include "desk/gtk/callback_guard.h"
#include "desk/gtk/gobject_ptr.h"

namespace desk::gtk {

namespace {

using plugins::MenuKind;
using plugins::MenuNode;
using plugins::Predefined;

GdkModifierType modifiers(const plugins::Accelerator& a) {
  int m = 0;
  if (a.ctrl) m |= GDK_CONTROL_MASK;
  if (a.shift) m |= GDK_SHIFT_MASK;
  if (a.alt) m |= GDK_MOD1_MASK;
  if (a.super) m |= GDK_SUPER_MASK;
  return GdkModifierType(m);
}

GObjectPtr<GdkPixbuf> menu_icon(const RgbaImage& image) {
  auto full = pixbuf_of(image);
  if (!full) return nullptr;
  return adopt(gdk_pixbuf_scale_simple(full.get(), 16, 16, GDK_INTERP_BILINEAR));
}

// The accelerator a predefined editing item shows when the page gives it
// none: GNOME's, which are also the keys the web view answers by itself.
std::optional<std::pair<guint, GdkModifierType>> standard_accelerator(Predefined item) {
  switch (item) {
    case Predefined::Copy: return std::pair{guint{GDK_KEY_c}, GDK_CONTROL_MASK};
    case Predefined::Cut: return std::pair{guint{GDK_KEY_x}, GDK_CONTROL_MASK};
    case Predefined::Paste: return std::pair{guint{GDK_KEY_v}, GDK_CONTROL_MASK};
    case Predefined::SelectAll: return std::pair{guint{GDK_KEY_a}, GDK_CONTROL_MASK};
    case Predefined::Undo: return std::pair{guint{GDK_KEY_z}, GDK_CONTROL_MASK};
    case Predefined::Redo:
      return std::pair{guint{GDK_KEY_z}, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)};
    default: return std::nullopt;
  }
}

}  // namespace

GObjectPtr<GdkPixbuf> pixbuf_of(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return nullptr;
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                         static_cast<int>(image.width),
                                         static_cast<int>(image.height),
                                         static_cast<int>(image.width) * 4));
}

std::string mnemonic_label(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  bool marked = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += "__";
      continue;
    }
    if (c != '&') {
      out += c;
      continue;
    }
    const char next = i + 1 < text.size() ? text[i + 1] : ' ';
    if (next == '&') {
      out += '&';
      ++i;
    } else if (next == ' ' || next == '\t') {
      out += '&';
    } else if (next == '_') {
      continue;  // an underscore cannot be a mnemonic; it shows as itself
    } else if (!marked) {
      out += '_';  // the next character, whatever it is, follows as it stands
      marked = true;
    }
  }
  return out;
}

struct PageMenus::State {
  struct Bar {
    GObjectPtr<GtkWindow> window;
    OwnedWidget bar;
    GObjectPtr<GtkAccelGroup> group;
    std::shared_ptr<MenuNode> menu;
  };
  // What one item's "activate" handler needs.
  struct Activation {
    PageMenus* owner;
    std::weak_ptr<MenuNode> node;
    std::string window;
  };

  PageMenus& owner;
  Shell& shell;
  std::map<std::string, Bar> bars;
  std::shared_ptr<MenuNode> app_menu;
  // The group outlives the pop-up: its labels look at it while they go.
  GObjectPtr<GtkAccelGroup> popup_group;
  OwnedWidget popup;
  SourceId redraw;
  std::map<int, std::function<void()>> listeners;
  int next_listener = 1;

  static void on_activate(GtkMenuItem*, gpointer data) {
    guard("a menu item's activation", [&] {
      auto* a = static_cast<Activation*>(data);
      if (auto node = a->node.lock()) a->owner->activated(*node, a->window);
    });
  }

  GtkWidget* item_widget(const std::shared_ptr<MenuNode>& node, GtkAccelGroup* group,
                         const std::string& window) {
    const MenuKind kind = node->menu_kind();
    if (kind == MenuKind::Predefined && node->predefined == Predefined::Separator)
      return gtk_separator_menu_item_new();
    GtkWidget* item;
    const std::string text = mnemonic_label(node->text);
    GtkWidget* label = nullptr;
    if (kind == MenuKind::Check) {
      item = gtk_check_menu_item_new_with_mnemonic(text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
    } else if (kind == MenuKind::Icon) {
      item = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      if (node->icon) {
        if (auto pixbuf = menu_icon(*node->icon))
          gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pixbuf.get()), FALSE, FALSE, 0);
      }
      label = gtk_accel_label_new("");
      gtk_label_set_text_with_mnemonic(GTK_LABEL(label), text.c_str());
      gtk_label_set_mnemonic_widget(GTK_LABEL(label), item);
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
      gtk_box_pack_end(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(item), box);
    } else {
      item = gtk_menu_item_new_with_mnemonic(text.c_str());
    }
    if (!label) label = gtk_bin_get_child(GTK_BIN(item));
    if (kind != MenuKind::Predefined) gtk_widget_set_sensitive(item, node->enabled);
    if (node->has_items()) {
      GtkWidget* submenu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(submenu), group);
      fill(GTK_MENU_SHELL(submenu), *node, group, window);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
      return item;
    }
    if (node->accelerator && group) {
      guint key = gdk_keyval_from_name(node->accelerator->key.c_str());
      if (key != GDK_KEY_VoidSymbol && key != 0)
        gtk_widget_add_accelerator(item, "activate", group, key, modifiers(*node->accelerator),
                                   GTK_ACCEL_VISIBLE);
    } else if (kind == MenuKind::Predefined && GTK_IS_ACCEL_LABEL(label)) {
      // Shown, not bound: the keys stay with the web view, which does the
      // same editing by itself, and a page that uses them (a terminal's
      // Ctrl+C) still gets them.
      if (auto standard = standard_accelerator(node->predefined))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), standard->first, standard->second);
    }
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate), new Activation{&owner, node, window},
        [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
    return item;
  }

  // A menu that grew past its bounds after it was shown (a submenu of it
  // took more items) is drawn only up to them: never more item widgets than
  // a menu may hold, nor deeper.
  std::size_t fill_level = 0;
  std::uint64_t fill_budget = 0;

  void fill(GtkMenuShell* shell_widget, const MenuNode& menu, GtkAccelGroup* group,
            const std::string& window) {
    if (fill_level == 0) fill_budget = plugins::kMaxMenuItems;
    if (fill_level >= plugins::kMaxMenuLevels) return;
    ++fill_level;
    for (const auto& item : menu.items) {
      if (fill_budget == 0) break;
      --fill_budget;
      gtk_menu_shell_append(shell_widget, item_widget(item, group, window));
    }
    --fill_level;
  }

  // (Re)draws a bar's items, with a fresh accelerator group in its window.
  void draw(const std::string& label, Bar& bar) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar.bar.get()));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    // One group for the bar's life: item widgets that go take their
    // accelerators with them, and labels still being torn down may still
    // look at the group.
    if (!bar.group) {
      bar.group = adopt(gtk_accel_group_new());
      gtk_window_add_accel_group(bar.window.get(), bar.group.get());
    }
    fill(GTK_MENU_SHELL(bar.bar.get()), *bar.menu, bar.group.get(), label);
    gtk_widget_show_all(bar.bar.get());
  }

  bool attach(const std::string& label, std::shared_ptr<MenuNode> menu, std::string& error) {
    GtkWindow* window = shell.toplevel(label);
    GtkBox* content = shell.content(label);
    if (!window || !content) {
      error = "there is no window labelled " + label;
      return false;
    }
    auto found = bars.find(label);
    if (found == bars.end() || gtk_widget_get_parent(found->second.bar.get()) == nullptr) {
      if (found != bars.end()) bars.erase(found);
      Bar bar;
      bar.window = retain(window);
      bar.bar = own_widget(gtk_menu_bar_new());
      gtk_box_pack_start(content, bar.bar.get(), FALSE, FALSE, 0);
      found = bars.emplace(label, std::move(bar)).first;
    }
    found->second.menu = std::move(menu);
    draw(label, found->second);
    return true;
  }

  void redraw_all() {
    for (auto it = bars.begin(); it != bars.end();) {
      // A bar whose window has gone went with it.
      if (gtk_widget_get_parent(it->second.bar.get()) == nullptr) {
        it = bars.erase(it);
        continue;
      }
      draw(it->first, it->second);
      ++it;
    }
    auto copy = listeners;
    for (auto& [token, listener] : copy) guard("a menu listener", [&] { listener(); });
  }

  ~State() {
    redraw.reset();
    // A window that has gone took its accelerator groups with it.
    for (auto& [label, bar] : bars)
      if (bar.group && gtk_widget_get_parent(bar.bar.get()))
        gtk_window_remove_accel_group(bar.window.get(), bar.group.get());
  }
};

PageMenus::PageMenus(Shell& shell) : state_(new State{*this, shell, {}, {}, {}, {}, {}, {}, 1}) {
  // The application's menu goes on every window that is made later, too.
  // The shell keeps its observers for its whole life; this one may go
  // sooner, so the observer checks that it is still there.
  shell.on_window_created([this, alive = std::weak_ptr<void>(alive_)](const std::string& label) {
    if (alive.expired() || !state_->app_menu) return;
    std::string error;
    state_->attach(label, state_->app_menu, error);
  });
}

PageMenus::~PageMenus() = default;

void PageMenus::changed() {
  if (!gdk_display_get_default()) return;
  State* state = state_.get();
  state->redraw = SourceId(g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        s->redraw.forget();
        guard("redrawing menus", [&] { s->redraw_all(); });
        return G_SOURCE_REMOVE;
      },
      state, nullptr));
}

bool PageMenus::set_window_menu(const std::string& window, std::shared_ptr<MenuNode> menu,
                                std::string& error) {
  return state_->attach(window, std::move(menu), error);
}

void PageMenus::set_app_menu(std::shared_ptr<MenuNode> menu) {
  state_->app_menu = menu;
  for (const std::string& label : state_->shell.window_labels()) {
    std::string error;
    state_->attach(label, menu, error);
  }
}

bool PageMenus::popup(std::shared_ptr<MenuNode> menu, const std::string& window,
                      std::optional<std::pair<double, double>> at, std::string& error) {
  GtkWindow* toplevel = state_->shell.toplevel(window);
  GdkWindow* surface = toplevel ? gtk_widget_get_window(GTK_WIDGET(toplevel)) : nullptr;
  if (!toplevel) {
    error = "there is no window labelled " + window;
    return false;
  }
  if (!surface || !gtk_widget_get_visible(GTK_WIDGET(toplevel))) {
    error = "the window " + window + " is not shown";
    return false;
  }
  GdkRectangle rect{0, 0, 1, 1};
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (at) {
    rect.x = static_cast<int>(at->first);
    rect.y = static_cast<int>(at->second);
  } else if (pointer) {
    gdk_window_get_device_position(surface, pointer, &rect.x, &rect.y, nullptr);
  }
  // A command carries no input event for the menu to take its grab from;
  // it gets a click of the pointer at this moment.
  GdkEventPtr trigger(gdk_event_new(GDK_BUTTON_PRESS));
  trigger->button.window = GDK_WINDOW(g_object_ref(surface));
  trigger->button.time = gtk_get_current_event_time();
  trigger->button.button = 1;
  if (pointer) gdk_event_set_device(trigger.get(), pointer);
  // A fresh pop-up each time; the last one goes now (it may still be
  // finishing the activation that closed it, so not earlier).
  state_->popup.reset();
  if (!state_->popup_group) state_->popup_group = adopt(gtk_accel_group_new());
  state_->popup = own_widget(gtk_menu_new());
  GtkMenu* widget = GTK_MENU(state_->popup.get());
  gtk_menu_set_accel_group(widget, state_->popup_group.get());
  state_->fill(GTK_MENU_SHELL(widget), *menu, state_->popup_group.get(), window);
  gtk_widget_show_all(GTK_WIDGET(widget));
  gtk_menu_popup_at_rect(widget, surface, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         trigger.get());
  return true;
}

void PageMenus::popup_on_screen(std::shared_ptr<MenuNode> menu, int x, int y) {
  if (!gdk_display_get_default()) return;
  state_->popup.reset();
  if (!state_->popup_group) state_->popup_group = adopt(gtk_accel_group_new());
  state_->popup = own_widget(gtk_menu_new());
  GtkMenu* widget = GTK_MENU(state_->popup.get());
  gtk_menu_set_accel_group(widget, state_->popup_group.get());
  state_->fill(GTK_MENU_SHELL(widget), *menu, state_->popup_group.get(), "");
  gtk_widget_show_all(GTK_WIDGET(widget));
  // Placed at the point the panel gives. A D-Bus call carries no input
  // event, yet the menu takes its pointer grab from one: this press of the
  // seat's pointer at that point stands for the click the panel saw.
  GdkWindow* root = gdk_get_default_root_window();
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(root));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkEventPtr trigger(gdk_event_new(GDK_BUTTON_PRESS));
  trigger->button.window = GDK_WINDOW(g_object_ref(root));  // the event owns it
  trigger->button.send_event = TRUE;
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.x = trigger->button.x_root = x;
  trigger->button.y = trigger->button.y_root = y;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  if (pointer) gdk_event_set_device(trigger.get(), pointer);
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(widget, root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                         trigger.get());
}

int PageMenus::on_changed(std::function<void()> listener) {
  int token = state_->next_listener++;
  state_->listeners.emplace(token, std::move(listener));
  return token;
}

void PageMenus::forget(int token) { state_->listeners.erase(token); }

void PageMenus::activated(MenuNode& item, const std::string& window) {
  Shell& shell = state_->shell;
  if (item.menu_kind() != MenuKind::Predefined) {
    if (plugins::activate(shell.app(), item)) changed();
    return;
  }
  GtkWindow* toplevel = window.empty() ? nullptr : shell.toplevel(window);
  WebKitWebView* view = window.empty() ? nullptr : shell.web_view(window);
  auto edit = [&](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (item.predefined) {
    case Predefined::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
    case Predefined::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
    case Predefined::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case Predefined::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case Predefined::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case Predefined::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
    case Predefined::Quit: return shell.app().exit(0);
    default: break;
  }
  if (item.predefined == Predefined::About) {
    const auto& configuration = shell.app().context().configuration;
    GtkWidget* about = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), configuration.product_name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), configuration.version.c_str());
    if (toplevel) gtk_window_set_transient_for(GTK_WINDOW(about), toplevel);
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(about);
    return;
  }
  if (!toplevel) return;
  switch (item.predefined) {
    case Predefined::Minimize: gtk_window_iconify(toplevel); break;
    case Predefined::Maximize:
      if (gtk_window_is_maximized(toplevel)) gtk_window_unmaximize(toplevel);
      else gtk_window_maximize(toplevel);
      break;
    case Predefined::Fullscreen: {
      GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(toplevel));
      bool full = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN);
      if (full) gtk_window_unfullscreen(toplevel);
      else gtk_window_fullscreen(toplevel);
      break;
    }
    case Predefined::Hide: gtk_widget_hide(GTK_WIDGET(toplevel)); break;
    // A close request, as the title bar's button makes it.
    case Predefined::CloseWindow: gtk_window_close(toplevel); break;
    default: break;  // the others belong to another desktop system
  }
}

}  // namespace desk::gtk
