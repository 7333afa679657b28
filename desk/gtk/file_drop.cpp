/*
 * Turns GTK drag and drop on a web view into window events: a drag from outside that offers
 * text/uri-list is taken over, its file list is fetched once, and drag-enter, drag-over, drag-drop
 * and drag-leave go to the view's window. One DropState, owned by the view, is shared by the four
 * signal handlers and carries a drag from motion through data to drop or leave. The leave GTK
 * sends before each drop is put off to an idle callback, which a drop or a new motion cancels. The
 * list may arrive before or after the drop; whichever comes second finishes it.
 */
#include "desk/gtk/file_drop.h"

#include <gtk/gtk.h>

#include <utility>
#include <vector>

#include "desk/gtk/callback_guard.h"
#include "desk/gtk/gobject_ptr.h"
#include "desk/gtk/window_geometry.h"

namespace desk::gtk {

namespace {

using json = nlohmann::json;
namespace events = plugins::window_events;

struct DropState {
  DropState(GtkWidget* v, std::string l, std::shared_ptr<plugins::EventBus> b)
      : view(v), label(std::move(l)), bus(std::move(b)) {}
  GtkWidget* view;  // owns the signal connections, so outlives none of them
  std::string label;
  std::shared_ptr<plugins::EventBus> bus;

  // This drag is ours: it came from elsewhere and offers a list of files.
  bool active = false;
  // The list was asked for; its answer is still to come.
  bool data_asked = false;
  // True once the file list has arrived; over and leave are only sent after that, so a page never
  // hears of a drag before its enter.
  bool have_paths = false;
  // A drop has happened and waits for the list; leaves are ignored meanwhile.
  bool dropping = false;
  guint drop_time = 0;
  // Kept from the drop for gtk_drag_finish, which may run later, in on_data.
  GdkDragContext* drop_context = nullptr;
  std::vector<std::string> paths;
  plugins::PhysicalPosition position;
  // GTK sends a leave before every drop: a leave is only told once it is
  // plain that no drop follows it.
  SourceId leave;

  void emit(std::string_view event, json payload) {
    bus->emit(event, payload, plugins::EventTarget::window(label));
  }
  json position_json() const { return plugins::to_json(position); }
  // Returns to the state between drags, the pending leave included.
  void reset() {
    active = data_asked = have_paths = dropping = false;
    drop_context = nullptr;
    paths.clear();
    leave.reset();
  }
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GtkWidget* view, GdkDragContext* context) {
  // A drag that began in this very view is the page's own.
  if (gtk_drag_get_source_widget(context) == view) return false;
  // Interned atoms compare by identity, so the list of targets is scanned for the uri-list atom.
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

// Remote URIs were skipped, so `paths` may be empty. gtk_drag_finish with success and no delete
// tells the source the files were copied.
void finish_drop(DropState& s) {
  json paths = s.paths;
  s.emit(events::kDragDrop, {{"paths", paths}, {"position", s.position_json()}});
  gtk_drag_finish(s.drop_context, TRUE, FALSE, s.drop_time);
  s.reset();
}

gboolean on_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time,
                   gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  return guard("a drag over a web view", FALSE, [&]() -> gboolean {
    // FALSE leaves a drag that is not ours to the web view's own handling.
    if (!s.active && !offers_files(view, context)) return FALSE;
    // A motion means the pointer is still over the view, so a leave that is pending is cancelled.
    s.leave.reset();
    s.position = physical_point(view, x, y);
    // First motion of a drag: claim it and ask for the list once; the enter is only sent when the
    // list arrives in on_data.
    if (!s.active) {
      s.reset();
      s.active = true;
      s.data_asked = true;
      gtk_drag_get_data(view, context, uri_list(), time);
    } else if (s.have_paths) {
      s.emit(events::kDragOver, {{"position", s.position_json()}});
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  });
}

void on_leave(GtkWidget* view, GdkDragContext*, guint, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  guard("a drag leaving a web view", [&] {
    if (!s.active) return;
    // A drag taken over here is kept from the web view's own leave handling.
    g_signal_stop_emission_by_name(view, "drag-leave");
    // A leave during a drop is the one GTK sends before the drop, so it is ignored.
    if (s.dropping) return;
    s.leave = SourceId(g_idle_add(
        +[](gpointer d) -> gboolean {
          auto& state = *static_cast<DropState*>(d);
          // The idle source ends itself by returning G_SOURCE_REMOVE, so its id is only forgotten
          // here.
          state.leave.forget();
          guard("a drag that left a web view", [&] {
            // Read before reset clears it: a drag whose list never arrived had no enter, so it
            // leaves silently.
            bool told = state.have_paths;
            state.reset();
            if (told) state.emit(events::kDragLeave, nullptr);
          });
          return G_SOURCE_REMOVE;
        },
        &s));
  });
}

gboolean on_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time,
                 gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  return guard("a drop on a web view", FALSE, [&]() -> gboolean {
    if (!s.active) return FALSE;
    s.leave.reset();
    s.dropping = true;
    s.drop_time = time;
    s.drop_context = context;
    s.position = physical_point(view, x, y);
    // With the list in hand the drop finishes now; otherwise it is asked for unless a motion
    // already asked, and on_data finishes the drop when the list comes.
    if (s.have_paths)
      finish_drop(s);
    else if (!s.data_asked) {
      s.data_asked = true;
      gtk_drag_get_data(view, context, uri_list(), time);
    }
    return TRUE;
  });
}

void on_data(GtkWidget* view, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint,
             guint, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  guard("the files of a drag", [&] {
    // Data this state did not ask for, such as a page's own drag, is left to the web view.
    if (!s.active || !s.data_asked) return;
    g_signal_stop_emission_by_name(view, "drag-data-received");
    s.data_asked = false;
    s.have_paths = true;
    s.paths.clear();
    GStrvPtr uris(gtk_selection_data_get_uris(selection));
    for (gchar** uri = uris.get(); uri && *uri; ++uri) {
      // Only files on this machine have a path to give.
      GCharPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
      // URIs that do not name a local file give no filename and are skipped.
      if (path) s.paths.emplace_back(path.get());
    }
    // A list that arrives after the drop finishes it at once, without an enter.
    if (s.dropping) return finish_drop(s);
    json paths = s.paths;
    s.emit(events::kDragEnter, {{"paths", paths}, {"position", s.position_json()}});
  });
}

}  // namespace

void watch_file_drops(WebKitWebView* view, std::string label,
                      std::shared_ptr<plugins::EventBus> bus) {
  auto* state = new DropState(GTK_WIDGET(view), std::move(label), std::move(bus));
  // The state goes with the view; the view's signals go before it.
  g_object_set_data_full(G_OBJECT(view), "desk-file-drop", state,
                         [](gpointer data) { delete static_cast<DropState*>(data); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
}

}  // namespace desk::gtk
