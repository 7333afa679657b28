// The GTK 3 + WebKitGTK backend of the application: the run loop, the
// windows and their web views, the web context shared by all of them, and
// the signals that end the loop.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desk/app.h"
#include "desk/router.h"
#include "desk/gtk/app_scheme.h"
#include "desk/gtk/bridge.h"
#include "desk/gtk/callback_guard.h"
#include "desk/gtk/gobject_ptr.h"
#include "desk/gtk/shell.h"
#include "desk/gtk/single_instance.h"
#include "desk/gtk/tray_gtk.h"
#include "desk/gtk/stop_signals.h"

namespace desk::gtk {

namespace {

using gtk::GObjectPtr;
using gtk::SourceId;

class GtkApp;

// A toplevel window: destroyed (which is what lets GTK drop it) when its
// holder goes.
using Toplevel = gtk::OwnedWidget;

std::string start_address(const WindowUrl& url) {
  if (url.kind != WindowUrl::Kind::App) return url.text;
  std::string_view path = url.text;
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(kLocalOrigin) + "/" + std::string(path);
}

int pixels(double size) { return static_cast<int>(size + 0.5); }

// The windows' icon from the context's RGBA pixels, which the pixbuf refers
// to without a copy (they are constant data). None without usable pixels.
GObjectPtr<GdkPixbuf> window_icon(const std::optional<Image>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != std::size_t{icon->width} * icon->height * 4)
    return nullptr;
  gtk::GBytesPtr bytes(g_bytes_new_static(icon->rgba.data(), icon->rgba.size()));
  const int width = static_cast<int>(icon->width);
  return gtk::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, width,
                                              static_cast<int>(icon->height), width * 4));
}

// The windows' icon list: the default icon first (what a window reports as
// its icon), then every further size the application gave.
std::vector<GObjectPtr<GdkPixbuf>> window_icons(const std::optional<Image>& icon,
                                                const std::vector<std::span<const unsigned char>>& pngs) {
  std::vector<GObjectPtr<GdkPixbuf>> icons;
  if (auto first = window_icon(icon)) icons.push_back(std::move(first));
  for (std::span<const unsigned char> png : pngs) {
    GObjectPtr<GdkPixbufLoader> loader = gtk::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) continue;
    bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
    if (!ok) continue;  // not a PNG: that size is left out
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()))
      icons.push_back(gtk::retain(pixbuf));
  }
  return icons;
}

// The time stamp a start-up notification id carries ("..._TIME1234"), which
// lets a window manager tell a user's request from focus stealing.
guint32 startup_time(const std::string& id) {
  auto at = id.rfind("_TIME");
  if (at == std::string::npos) return GDK_CURRENT_TIME;
  return static_cast<guint32>(g_ascii_strtoull(id.c_str() + at + 5, nullptr, 10));
}


class WebWindow final : public Window {
 public:
  WebWindow(GtkApp& app, std::string label, Toplevel window, GtkBox* content,
            GObjectPtr<WebKitWebView> view);
  ~WebWindow() override { g_signal_handler_disconnect(view_.get(), committed_); }
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const override { return label_; }

  bool navigate(std::string_view url) override {
    if (url.empty()) return false;
    webkit_web_view_load_uri(view_.get(), std::string(url).c_str());
    return true;
  }

  bool show() override {
    take_startup_id();
    gtk_widget_show(window_.get());
    return gtk_widget_get_visible(window_.get());
  }

  bool hide() override {
    gtk_widget_hide(window_.get());
    return !gtk_widget_get_visible(window_.get());
  }

  bool focus() override;

  bool minimize() override {
    gtk_window_iconify(GTK_WINDOW(window_.get()));
    return gtk_widget_get_visible(window_.get());
  }

  bool is_visible() const override { return gtk_widget_get_visible(window_.get()); }

  std::string url() const override {
    const char* uri = webkit_web_view_get_uri(view_.get());
    return uri ? uri : "";
  }

  GtkApp& app() { return app_; }
  GtkWidget* widget() const { return window_.get(); }
  GtkBox* content() const { return content_; }
  WebKitWebView* view() const { return view_.get(); }
  // The document the view shows (App::document).
  std::uint64_t document() const { return document_; }

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  // A later start's notification id, while its activation runs: the window
  // it shows completes that notification.
  void take_startup_id();

  GtkApp& app_;
  std::string label_;
  Toplevel window_;
  GtkBox* content_;  // owned by the toplevel
  GObjectPtr<WebKitWebView> view_;
  std::uint64_t document_;
  gulong committed_ = 0;
};

class GtkApp final : public App, public gtk::Shell {
 public:
  GtkApp(std::vector<Plugin> plugins, CommandHandler handler,
         SetupHook setup, WindowEventHook window_hook, EmbeddedContext context,
         ActivateHook activate_hook, std::unique_ptr<gtk::SingleInstance> instance,
         const std::vector<std::span<const unsigned char>>& icon_sizes)
      : setup_(std::move(setup)),
        window_hook_(std::move(window_hook)),
        context_(std::make_shared<const EmbeddedContext>(std::move(context))),
        router_(*this, context_->access, std::move(handler)),
        tasks_(std::make_unique<TaskPool>()),
        link_(std::make_shared<gtk::BridgeLink>()),
        activate_hook_(std::move(activate_hook)),
        window_icons_(window_icons(context_->default_window_icon, icon_sizes)),
        instance_(std::move(instance)) {
    if (instance_)
      instance_->on_activate([this](const std::string& startup_id) { activate(startup_id); });
    for (Plugin& module : gtk::core_modules(*this, &tray_toolkit_)) router_.add(std::move(module));
    for (Plugin& plugin : plugins) router_.add(std::move(plugin));
    link_->router = &router_;
    std::string id = context_->configuration.identifier.empty()
                         ? std::string("desk")
                         : context_->configuration.identifier;
    std::string data_dir = std::string(g_get_user_data_dir()) + "/" + id;
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + id;
    auto data = gtk::adopt(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                           "base-cache-directory",
                                                           cache_dir.c_str(), nullptr));
    web_context_ = gtk::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
    content_ = gtk::adopt(webkit_user_content_manager_new());
    gtk::install_bridge(web_context_.get(), content_.get(), link_);
    gtk::install_app_scheme(web_context_.get(),
                            std::shared_ptr<const AssetTable>(context_, &context_->assets));
  }

  ~GtkApp() override {
    // Workers may still use the application; let them finish first.
    tasks_.reset();
    link_->router = nullptr;
    drop_windows();
    trays_.clear();
  }

  int run(RunEventCallback on_event) override {
    on_event_ = std::move(on_event);
    loop_.reset(g_main_loop_new(nullptr, FALSE));
    stop_signals_ = std::make_unique<gtk::StopSignals>();
    SourceId stop_watch;
    if (stop_signals_->fd() >= 0)
      stop_watch = SourceId(g_unix_fd_add(stop_signals_->fd(), G_IO_IN, on_stop, this));
    ready_ = SourceId(g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, this, nullptr));

    if (!exiting_) g_main_loop_run(loop_.get());

    ready_.reset();
    stop_watch.reset();
    if (!setup_failed_) gtk::guard("the exit event", [&] { deliver(RunEvent::Exit); });
    // Given up only now, once the exit event has stopped what this copy
    // started: a start from here on is a fresh copy.
    instance_.reset();
    stop_signals_.reset();
    drop_windows();
    trays_.clear();
    loop_.reset();
    return exit_code_;
  }

  bool exit_requested() const override {
    return exiting_ || (stop_signals_ && stop_signals_->requested());
  }

  bool sleep_unless_exit(std::chrono::milliseconds limit) override {
    if (exit_requested()) return true;
    if (stop_signals_) return stop_signals_->wait(limit) || exiting_;
    return App::sleep_unless_exit(limit);
  }

  std::string take_startup_id() { return std::exchange(activation_startup_id_, {}); }
  // While an activation runs, the time stamp of the start that asked for
  // it: the user's request to bring a window forward, which a window
  // manager tells from focus stealing by it.
  guint32 activation_time() const { return activation_time_; }

  void exit(int code) override {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    for (const auto& observer : exit_observers_)
      gtk::guard("an exit observer", [&] { observer(code); });
    gtk::guard("the exit-requested event", [&] { deliver(RunEvent::ExitRequested); });
    if (loop_) g_main_loop_quit(loop_.get());
  }

  Window* window(std::string_view label) override {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  bool add_tray(TrayIcon tray, std::string& error) override {
    if (!tray_toolkit_) {
      error = "there is no tray module";
      return false;
    }
    std::unique_ptr<plugins::TrayView> item = tray_toolkit_->show_app_tray(std::move(tray), error);
    if (!item) return false;
    trays_.push_back(std::move(item));
    return true;
  }

  void run_callback(std::string_view webview_label, std::uint64_t callback_id,
                    const nlohmann::json& value) override {
    std::string script = gtk::callback_script(callback_id, value);
    if (std::this_thread::get_id() == link_->main_thread) {
      evaluate(webview_label, script);
      return;
    }
    // The application outlives every source it adds: it goes only after
    // its loop has ended and is never run again.
    struct Job {
      GtkApp* app;
      std::string label;
      std::string script;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          gtk::guard("running a page callback", [&] { job->app->evaluate(job->label, job->script); });
          return G_SOURCE_REMOVE;
        },
        new Job{this, std::string(webview_label), std::move(script)},
        [](gpointer data) { delete static_cast<Job*>(data); });
  }

  std::uint64_t document(std::string_view webview) const override {
    auto it = windows_.find(webview);
    return it == windows_.end() ? 0 : it->second->document();
  }

  void run_page_callback(const PageCallback& callback, const nlohmann::json& value) override {
    run_in_document(callback.webview, callback.document,
                    gtk::callback_script(callback.id, value));
  }

  void run_listeners(std::string_view webview, std::uint64_t document, std::string_view event,
                     const std::vector<Listening>& listeners,
                     const std::shared_ptr<const std::string>& payload) override {
    if (listeners.empty()) return;
    run_in_document(webview, document, gtk::listeners_script(event, listeners, *payload));
  }

  // A number for a document that a web view has just committed.
  std::uint64_t new_document() { return ++last_document_; }

  const Resources& resources() const override { return resources_; }
  TaskPool& tasks() override { return *tasks_; }

  // gtk::Shell
  App& app() override { return *this; }
  GtkWindow* toplevel(std::string_view label) override {
    WebWindow* w = find(label);
    return w ? GTK_WINDOW(w->widget()) : nullptr;
  }
  GtkBox* content(std::string_view label) override {
    WebWindow* w = find(label);
    return w ? w->content() : nullptr;
  }
  WebKitWebView* web_view(std::string_view label) override {
    WebWindow* w = find(label);
    return w ? w->view() : nullptr;
  }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
  }
  void on_window_created(std::function<void(const std::string& label)> observer) override {
    window_observers_.push_back(std::move(observer));
  }
  void on_close_requested(std::function<void(const std::string& label)> observer) override {
    close_observers_.push_back(std::move(observer));
  }
  void on_exit_requested(std::function<void(int code)> observer) override {
    exit_observers_.push_back(std::move(observer));
  }
  const EmbeddedContext& context() const override { return *context_; }

  // A close request: the window-event hook may keep the window; otherwise
  // it is destroyed and forgotten.
  void close_requested(WebWindow& window) {
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    for (const auto& observer : close_observers_)
      gtk::guard("a close observer", [&] { observer(window.label()); });
    if (window_hook_) window_hook_(window, event);
    if (event.close_prevented) return;
    windows_.erase(window.label());
  }

 private:
  // Signals that a window sends while it is destroyed (focus, destroy) may
  // look windows up: they find none rather than a map being cleared.
  void drop_windows() {
    auto windows = std::move(windows_);
    windows_.clear();
    windows.clear();
  }

  WebWindow* find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // Runs `script` in web view `label` while it shows `document`; from
  // another thread it is carried to the main thread first, and the
  // document is checked there.
  void run_in_document(std::string_view label, std::uint64_t document, std::string script) {
    if (std::this_thread::get_id() == link_->main_thread) {
      if (this->document(label) == document) evaluate(label, script);
      return;
    }
    struct Job {
      GtkApp* app;
      std::string label;
      std::uint64_t document;
      std::string script;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          gtk::guard("running a page callback", [&] {
            if (job->app->document(job->label) == job->document)
              job->app->evaluate(job->label, job->script);
          });
          return G_SOURCE_REMOVE;
        },
        new Job{this, std::string(label), document, std::move(script)},
        [](gpointer data) { delete static_cast<Job*>(data); });
  }

  void evaluate(std::string_view label, const std::string& script) {
    WebKitWebView* view = web_view(label);
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // A stop signal: the loop exits with 0. The descriptor stays readable;
  // exit() is harmless to repeat.
  static gboolean on_stop(gint, GIOCondition, gpointer data) {
    gtk::guard("a stop signal", [&] { static_cast<GtkApp*>(data)->exit(0); });
    return G_SOURCE_CONTINUE;
  }

  // Another start of this application handed over to this copy.
  void activate(const std::string& startup_id) {
    if (exiting_ || !activate_hook_) return;
    activation_startup_id_ = startup_id;
    activation_time_ = startup_time(startup_id);
    activate_hook_(*this);
    activation_time_ = GDK_CURRENT_TIME;
    // A notification no window took is completed all the same: the
    // launcher would otherwise show its busy cursor until it gives up.
    if (!activation_startup_id_.empty())
      gdk_notify_startup_complete_with_id(take_startup_id().c_str());
  }

  static gboolean on_loop_ready(gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    app->ready_.forget();
    // A set-up that throws is a set-up that failed.
    gtk::guard("starting the application", [&] {
      try {
        app->start();
      } catch (const std::exception& e) {
        app->fail(std::string("Failed to setup app: ") + e.what());
      }
    });
    return G_SOURCE_REMOVE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    gtk::guard("a close request", [&] { window->app().close_requested(*window); });
    // Either kept by the hook or already destroyed above: GTK must not
    // destroy it again.
    return TRUE;
  }

  // The loop is running: configured windows, the set-up hook, then ready.
  void start() {
    for (const WindowEntry& entry : context_->configuration.app.windows) {
      if (!entry.create) continue;
      std::string error;
      if (!create_window(entry, error)) return fail("Failed to setup app: " + error);
    }
    if (setup_) {
      if (std::optional<std::string> error = setup_(*this))
        return fail("Failed to setup app: error encountered during setup hook: " + *error);
    }
    if (!exiting_) deliver(RunEvent::Ready);
  }

  void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    setup_failed_ = true;
    exiting_ = true;
    exit_code_ = 1;
    g_main_loop_quit(loop_.get());
  }

  bool create_window(const WindowEntry& entry, std::string& error) {
    if (windows_.count(entry.label)) {
      error = "a window labelled `" + entry.label + "` already exists";
      return false;
    }
    GtkWidget* raw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!raw) {
      error = "the toolkit could not create the window `" + entry.label + "`";
      return false;
    }
    Toplevel toplevel(GTK_WIDGET(g_object_ref(raw)));
    GtkWindow* gtk_window = GTK_WINDOW(raw);
    gtk_window_set_title(gtk_window, entry.title.c_str());
    if (!window_icons_.empty()) {
      GList* list = nullptr;
      for (const auto& icon : window_icons_) list = g_list_append(list, icon.get());
      gtk_window_set_icon_list(gtk_window, list);  // takes its own references
      g_list_free(list);
    }
    gtk_window_set_default_size(gtk_window, pixels(entry.width), pixels(entry.height));
    GdkGeometry geometry{};
    int hints = 0;
    if (entry.min_width || entry.min_height) {
      geometry.min_width = entry.min_width ? pixels(*entry.min_width) : -1;
      geometry.min_height = entry.min_height ? pixels(*entry.min_height) : -1;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (entry.max_width || entry.max_height) {
      geometry.max_width = entry.max_width ? pixels(*entry.max_width) : G_MAXINT;
      geometry.max_height = entry.max_height ? pixels(*entry.max_height) : G_MAXINT;
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
      gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GdkWindowHints(hints));
    gtk_window_set_resizable(gtk_window, entry.resizable);
    if (entry.center)
      gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    else if (entry.x && entry.y)
      gtk_window_move(gtk_window, pixels(*entry.x), pixels(*entry.y));

    auto view = gtk::retain(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                         web_context_.get(), "user-content-manager",
                                                         content_.get(), nullptr)));
    gtk::set_view_labels(view.get(), entry.label, entry.label);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(raw), content);
    gtk_box_pack_end(GTK_BOX(content), GTK_WIDGET(view.get()), TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(view.get()));
    gtk_widget_show(content);
    webkit_web_view_load_uri(view.get(), start_address(entry.url).c_str());

    auto window = std::make_unique<WebWindow>(*this, entry.label, std::move(toplevel),
                                              GTK_BOX(content), std::move(view));
    g_signal_connect(raw, "delete-event", G_CALLBACK(on_delete), window.get());
    WebWindow& made = *window;
    windows_.emplace(entry.label, std::move(window));
    for (const auto& observer : window_observers_)
      gtk::guard("a window observer", [&] { observer(entry.label); });
    if (entry.visible) made.show();
    return true;
  }

  void deliver(RunEvent event) {
    if (on_event_) on_event_(*this, event);
  }

  SetupHook setup_;
  WindowEventHook window_hook_;
  std::shared_ptr<const EmbeddedContext> context_;
  Router router_;
  Resources resources_;
  std::unique_ptr<TaskPool> tasks_;
  std::shared_ptr<gtk::BridgeLink> link_;
  ActivateHook activate_hook_;
  std::vector<GObjectPtr<GdkPixbuf>> window_icons_;
  std::unique_ptr<gtk::SingleInstance> instance_;
  std::unique_ptr<gtk::StopSignals> stop_signals_;
  std::string activation_startup_id_;
  guint32 activation_time_ = GDK_CURRENT_TIME;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitUserContentManager> content_;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  std::shared_ptr<gtk::PageTrays> tray_toolkit_;
  std::vector<std::unique_ptr<plugins::TrayView>> trays_;
  std::vector<std::function<void(const std::string&)>> window_observers_;
  std::vector<std::function<void(const std::string&)>> close_observers_;
  std::vector<std::function<void(int)>> exit_observers_;

  std::uint64_t last_document_ = 0;
  gtk::GMainLoopPtr loop_;
  RunEventCallback on_event_;
  SourceId ready_;
  bool exiting_ = false;
  bool setup_failed_ = false;
  int exit_code_ = 0;
};

WebWindow::WebWindow(GtkApp& app, std::string label, Toplevel window, GtkBox* content,
                     GObjectPtr<WebKitWebView> view)
    : app_(app),
      label_(std::move(label)),
      window_(std::move(window)),
      content_(content),
      view_(std::move(view)),
      document_(app.new_document()) {
  committed_ = g_signal_connect(view_.get(), "load-changed", G_CALLBACK(on_load_changed), this);
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // From here on the page's callbacks are the new document's: nothing made
  // for the old one may reach them.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<WebWindow*>(data);
  window->document_ = window->app_.new_document();
}

bool WebWindow::focus() {
  take_startup_id();
  gtk_window_present_with_time(GTK_WINDOW(window_.get()), app_.activation_time());
  return gtk_widget_get_visible(window_.get());
}

void WebWindow::take_startup_id() {
  std::string id = app_.take_startup_id();
  if (!id.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_.get()), id.c_str());
}

// A start that handed over to the copy already running: it has nothing of
// its own, and its loop ends at once with 0.
class HandedOver final : public App {
 public:
  explicit HandedOver(EmbeddedContext context) : context_(std::move(context)) {}
  int run(RunEventCallback) override { return 0; }
  void exit(int) override {}
  Window* window(std::string_view) override { return nullptr; }
  bool add_tray(TrayIcon, std::string& error) override {
    error = "handed over to the running copy";
    return false;
  }
  void run_callback(std::string_view, std::uint64_t, const nlohmann::json&) override {}
  const Resources& resources() const override { return resources_; }
  TaskPool& tasks() override { return tasks_; }
  const EmbeddedContext& context() const override { return context_; }

 private:
  EmbeddedContext context_;
  Resources resources_;
  TaskPool tasks_{1};
};

}  // namespace

}  // namespace desk::gtk

namespace desk {

std::unique_ptr<App> Builder::build(EmbeddedContext context, std::string& error) {
  using namespace gtk;
  std::unique_ptr<gtk::SingleInstance> instance;
  if (activate_hook_) {
    // First of all, before the display and the web engine: a start that
    // hands over to the running copy should be quick and leave no trace.
    // GDK has not yet taken the start-up notification id from the
    // environment.
    gtk::SingleInstance::Outcome outcome;
    std::string claim_error;
    const gchar* startup_id = g_getenv("DESKTOP_STARTUP_ID");
    instance = gtk::SingleInstance::claim(context.configuration.identifier,
                                          startup_id ? startup_id : "", outcome, claim_error);
    if (outcome == gtk::SingleInstance::Outcome::HandedOver)
      return std::make_unique<HandedOver>(std::move(context));
    if (outcome == gtk::SingleInstance::Outcome::Failed) {
      error = claim_error;
      return nullptr;
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    error = display && *display ? "cannot open display " + std::string(display)
                                : std::string("no display to open (DISPLAY is not set)");
    return nullptr;
  }
  return std::make_unique<GtkApp>(plugins_, handler_, setup_, window_hook_,
                                  std::move(context), activate_hook_, std::move(instance),
                                  icon_sizes_);
}

}  // namespace desk
