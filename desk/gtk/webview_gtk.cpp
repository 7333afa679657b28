// The webview module on GTK: each window's one web view, and its
// inspector.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "desk/gtk/module_parts.h"
#include "desk/gtk/window_geometry.h"
#include "desk/modules/webview.h"

namespace desk::gtk {

namespace {

// Marks kept on the inspector object itself. The open mark says the last toggle showed it, and it
// is cleared when toggle closes it or when the "closed" signal fires. The watched mark makes sure
// that signal handler is connected only once per inspector.
constexpr const char* kInspectorOpen = "desk-inspector-open";
constexpr const char* kInspectorWatched = "desk-inspector-watched";

// Answers the webview module's queries from the shell, finding each window's web view by its label
// on every call and caching nothing.
class GtkWebViews final : public plugins::WebViews {
 public:
  explicit GtkWebViews(Shell& shell) : shell_(shell) {}

  bool has(std::string_view label) override { return shell_.web_view(label) != nullptr; }

  std::vector<plugins::WebViewInfo> all() override {
    std::vector<plugins::WebViewInfo> views;
    // Every window holds one web view under its own label.
    for (const std::string& label : shell_.window_labels()) views.push_back({label, label});
    return views;
  }

  // The view's origin is translated into its toplevel's coordinates, then scaled. With no
  // toplevel, or when the translation fails, it is (0, 0). A view 40 logical pixels below the top
  // at scale 2 gives (0, 80).
  plugins::PhysicalPosition position(std::string_view label) override {
    GtkWidget* view = GTK_WIDGET(shell_.web_view(label));
    GtkWidget* top = GTK_WIDGET(shell_.toplevel(label));
    int x = 0, y = 0;
    if (top && !gtk_widget_translate_coordinates(view, top, 0, 0, &x, &y)) x = y = 0;
    return physical_point(view, x, y);
  }

  // The allocated size goes through the point conversion, so 800 by 600 logical pixels at scale 2
  // is 1600 by 1200.
  plugins::PhysicalSize size(std::string_view label) override {
    GtkWidget* view = GTK_WIDGET(shell_.web_view(label));
    plugins::PhysicalPosition p = physical_point(view, gtk_widget_get_allocated_width(view),
                                                 gtk_widget_get_allocated_height(view));
    return {p.x, p.y};
  }

  // Only a configured window whose devtools setting is present and true allows them; an unknown
  // label or an unset setting does not.
  bool devtools_allowed(std::string_view label) override {
    const WindowEntry* entry = configured_window(shell_, label);
    return entry && entry->devtools.value_or(false);
  }

  // Developer extras are switched on first because WebKit's inspector needs them. Whether to show
  // or close follows the open mark, not the inspector's own state. The closed handler keeps the
  // mark right when the user closes the inspector, so the next toggle shows it again.
  void toggle_devtools(std::string_view label) override {
    WebKitWebView* view = shell_.web_view(label);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    if (!g_object_get_data(G_OBJECT(inspector), kInspectorWatched)) {
      // An inspector the user closes says so.
      g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector* i, gpointer) {
                         g_object_set_data(G_OBJECT(i), kInspectorOpen, nullptr);
                       }),
                       nullptr);
      g_object_set_data(G_OBJECT(inspector), kInspectorWatched, GINT_TO_POINTER(1));
    }
    if (!g_object_get_data(G_OBJECT(inspector), kInspectorOpen)) {
      g_object_set_data(G_OBJECT(inspector), kInspectorOpen, GINT_TO_POINTER(1));
      webkit_web_inspector_show(inspector);
    } else {
      g_object_set_data(G_OBJECT(inspector), kInspectorOpen, nullptr);
      webkit_web_inspector_close(inspector);
    }
  }

 private:
  Shell& shell_;
};

}  // namespace

Plugin webview_module(Shell& shell) {
  return plugins::webview_module(std::make_shared<GtkWebViews>(shell));
}

}  // namespace desk::gtk
