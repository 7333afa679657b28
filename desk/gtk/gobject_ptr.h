// Ownership of toolkit references: every GObject, error, variant, node
// info, byte buffer, main loop, event, widget and GLib-allocated string the
// backend keeps is held by exactly one of these, so no code path ends with
// a bare unref or free. The one home of such deleters: no other file
// defines its own.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace desk::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

// Owns one reference to a GObject.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a constructor's result,
// a "transfer full" return).
template <typename T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}

// Takes a new reference (sinking a floating one) for an object owned
// elsewhere.
template <typename T>
GObjectPtr<T> retain(T* object) {
  if (object) g_object_ref_sink(object);
  return GObjectPtr<T>(object);
}

struct GErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
struct GVariantUnref {
  void operator()(GVariant* variant) const {
    if (variant) g_variant_unref(variant);
  }
};
struct GBytesUnref {
  void operator()(GBytes* bytes) const {
    if (bytes) g_bytes_unref(bytes);
  }
};
struct GNodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const {
    if (info) g_dbus_node_info_unref(info);
  }
};
struct GMainLoopUnref {
  void operator()(GMainLoop* loop) const {
    if (loop) g_main_loop_unref(loop);
  }
};
struct GKeyFileFree {
  void operator()(GKeyFile* file) const {
    if (file) g_key_file_free(file);
  }
};
struct GdkEventFree {
  void operator()(GdkEvent* event) const {
    if (event) gdk_event_free(event);
  }
};
// A widget this code made and destroys: gone from its parent (a toplevel:
// from the screen) when its holder goes.
struct GtkWidgetDestroy {
  void operator()(GtkWidget* widget) const {
    if (widget) {
      gtk_widget_destroy(widget);
      g_object_unref(widget);
    }
  }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct GStrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};

// An error a GLib call set: pass a raw GError* to the call, then adopt it.
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using GNodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GNodeInfoUnref>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileFree>;
using GdkEventPtr = std::unique_ptr<GdkEvent, GdkEventFree>;
// Holds a sunk reference: see own_widget.
using OwnedWidget = std::unique_ptr<GtkWidget, GtkWidgetDestroy>;
// A string GLib allocated ("transfer full" gchar*).
using GCharPtr = std::unique_ptr<gchar, GFree>;
// A NULL-terminated string array GLib allocated.
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

// Sinks a new widget and destroys it when the holder goes.
inline OwnedWidget own_widget(GtkWidget* widget) {
  return OwnedWidget(GTK_WIDGET(g_object_ref_sink(widget)));
}

// A main-context source (signal watch, idle, timeout) removed when its
// holder goes.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : id_(id) {}
  SourceId(SourceId&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SourceId& operator=(SourceId&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~SourceId() { reset(); }
  void reset() {
    if (id_) g_source_remove(std::exchange(id_, 0));
  }
  // The source ended on its own (its callback returned G_SOURCE_REMOVE).
  void forget() { id_ = 0; }

 private:
  guint id_ = 0;
};

}  // namespace desk::gtk
