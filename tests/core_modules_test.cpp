// The core modules through the real bridge: Tarnwick's own context (its
// capability, product data and main window) in an in-process application,
// a page at http://127.0.0.1:PORT in `main`, a virtual display of the
// test's own with a window manager, and X itself resizing the window and
// carrying a file drag from a window of the test's own onto the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desk/app.h"
#include "desk/gtk/shell.h"
#include "src/context/context.h"
#include "tests/fixtures/programs.h"
#include "tests/fixtures/shell_app_support.h"
#include "tests/fixtures/shell_http_server.h"

// From GDK's X11 backend; declared here so that Xlib's macros stay out.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

using nlohmann::json;
using shell_test::HttpRequest;
using shell_test::HttpResponse;
using shell_test::HttpServer;

// Runs every check in order, then posts the collected results to /result. For the resize and the
// drag, it posts to an /ask/ path and waits for the matching event, since only the test can make X
// act. Any thrown error is posted as { failed } instead of the results.
const char* const kPage = R"html(<!doctype html>
<html><body style="margin:0"><div style="height:100vh">drop here</div><script>
CALL_HELPER
const post = (path, body) =>
    fetch(path, { method: 'POST', body: JSON.stringify(body === undefined ? null : body) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const I = window.__TWK_INTERNALS__;
// Waits for the first event `name` whose payload passes `test`.
function next(name, test = () => true, ms = 20000) {
  return new Promise(async (resolve) => {
    let handler, id;
    const timer = setTimeout(() => resolve({ timeout: name }), ms);
    handler = I.callback((e) => {
      if (!test(e.payload)) return;
      clearTimeout(timer);
      I.invoke('plugin:event|unlisten', { event: name, eventId: id });
      resolve(e);
    });
    id = await I.invoke('plugin:event|listen',
                        { event: name, target: { kind: 'Any' }, handler });
  });
}
let domDrops = 0;
for (const type of ['dragenter', 'drop'])
  document.addEventListener(type, () => domDrops++, true);

async function main() {
  const r = {};
  for (const c of ['version', 'name', 'identifier', 'desk_version', 'bundle_type'])
    r['app_' + c] = await call('plugin:app|' + c);
  for (const c of ['title', 'is_visible', 'is_focused', 'is_decorated', 'is_resizable',
                   'is_maximizable', 'is_minimizable', 'is_closable', 'is_enabled',
                   'is_fullscreen', 'is_minimized', 'is_always_on_top', 'scale_factor',
                   'theme', 'get_all_windows', 'available_monitors', 'primary_monitor',
                   'current_monitor', 'cursor_position', 'inner_position', 'outer_position',
                   'outer_size'])
    r['window_' + c] = await call('plugin:window|' + c);
  r.monitor_at_origin = await call('plugin:window|monitor_from_point', { x: 10, y: 10 });
  r.monitor_far_away = await call('plugin:window|monitor_from_point', { x: -5000, y: 0 });
  r.webviews = await call('plugin:webview|get_all_webviews');
  r.webview_size = await call('plugin:webview|webview_size');
  r.webview_position = await call('plugin:webview|webview_position');
  r.devtools = await call('plugin:webview|internal_toggle_devtools');

  r.app_data = await call('plugin:path|resolve_directory', { directory: 'AppData' });
  r.app_data_file = await call('plugin:path|resolve_directory',
                               { directory: 'AppData', path: 'vault/../store.json' });
  r.path = {};
  for (const [c, args] of [
      ['join', { paths: ['/a', 'b', '../c'] }], ['join', { paths: [] }],
      ['normalize', { path: '/a//b/./c/..' }], ['normalize', { path: '' }],
      ['dirname', { path: '/a/b/c.txt' }], ['dirname', { path: 'c.txt' }],
      ['basename', { path: '/a/b/c.txt' }], ['basename', { path: '/a/b/c.txt', ext: '.txt' }],
      ['extname', { path: 'archive.tar.gz' }], ['extname', { path: '.bashrc' }],
      ['is_absolute', { path: '/a' }], ['is_absolute', { path: 'a/b' }],
      ['resolve', { paths: ['/x', 'y', '..', 'z'] }]])
    r.path[c + ' ' + JSON.stringify(args)] = await call('plugin:path|' + c, args);

  // Each emit reaches the listener once, with its payload; unlisten stops
  // it; emit_to another window does not reach a listener on this one.
  const seen = [];
  const handler = I.callback((e) => seen.push(e));
  const id = await I.invoke('plugin:event|listen',
      { event: 'vault-saved', target: { kind: 'Window', label: 'main' }, handler });
  await call('plugin:event|emit', { event: 'vault-saved', payload: { n: 1 } });
  await call('plugin:event|emit', { event: 'vault-saved', payload: { n: 2 } });
  await call('plugin:event|emit_to', { event: 'vault-saved', payload: { n: 3 },
                                       target: { kind: 'Window', label: 'other' } });
  await call('plugin:event|emit_to', { event: 'vault-saved', payload: { n: 4 },
                                       target: { kind: 'Window', label: 'main' } });
  await sleep(300);
  r.events_before_unlisten = seen.slice();
  r.listener_id = id;
  await call('plugin:event|unlisten', { event: 'vault-saved', eventId: id });
  await call('plugin:event|emit', { event: 'vault-saved', payload: { n: 5 } });
  await sleep(300);
  r.events_after_unlisten = seen.length;

  r.bad = {
    label_type: await call('plugin:window|inner_size', { label: 7 }),
    unknown_label: await call('plugin:window|title', { label: 'settings' }),
    unknown_webview: await call('plugin:webview|webview_size', { label: 'settings' }),
    missing_point: await call('plugin:window|monitor_from_point', { x: 1 }),
    unknown_directory: await call('plugin:path|resolve_directory', { directory: 'Vault' }),
    no_directory_here: await call('plugin:path|resolve_directory', { directory: 'Log' }),
    directory_type: await call('plugin:path|resolve_directory', { directory: ['AppData'] }),
    paths_type: await call('plugin:path|join', { paths: 'a/b' }),
    event_name: await call('plugin:event|emit', { event: 'vault saved!' }),
    event_listen_name: await call('plugin:event|listen', { event: '', handler: 1 }),
    target_kind: await call('plugin:event|emit_to', { event: 'a', target: { kind: 'Moon' } }),
    app_event: await call('plugin:app|register_listener', { event: 'tick', handler: 1 }),
    not_granted: await call('plugin:window|set_title', { title: 'x' }),
  };
  r.app_listener = await call('plugin:app|register_listener',
                              { event: 'exit-requested', handler: I.callback(() => {}) });

  // X resizes the window; the page hears of it and asks for its size,
  // which the test compares with what X reports.
  const resized = next('twk://resize', (p) => p.width === 1000 && p.height === 700);
  await post('/ask/resize');
  r.resize_event = await resized;
  r.inner_size_after_resize = await call('plugin:window|inner_size');
  await post('/ask/x-geometry', r.inner_size_after_resize);
  await sleep(500);

  r.is_maximized_before = await call('plugin:window|is_maximized');
  r.toggle = await call('plugin:window|internal_toggle_maximize');
  for (let i = 0; i < 100; i++) {
    r.is_maximized_after = await call('plugin:window|is_maximized');
    if (r.is_maximized_after.value === true) break;
    await sleep(100);
  }
  await call('plugin:window|internal_toggle_maximize');

  // A file dragged from another window onto this one.
  const entered = next('twk://drag-enter');
  const dropped = next('twk://drag-drop');
  await post('/ask/drag');
  r.drag_enter = await entered;
  r.drag_drop = await dropped;
  await sleep(300);
  r.dom_drag_events = domDrops;
  r.still_here = location.pathname;
  await post('/result', r);
}
main().catch((e) => post('/result', { failed: String(e && e.stack || e) }));
</script></body></html>)html";

// Shared between the server thread, which fills it from the page's posts, and the GLib timer on
// the main thread, which acts on the asks. Every member is read and written under the mutex.
struct Shared {
  std::mutex mutex;
  // Pending requests from the page, each stored as its POST path without the "/ask" prefix.
  std::set<std::string> asks;
  std::optional<json> result;
  // The inner size the page posted along with /ask/x-geometry.
  std::optional<json> page_geometry;
  // What xwininfo reported when asked, as "WxH".
  std::optional<std::string> x_geometry;
  bool ready() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
  // Removes `ask` and reports whether it was pending, so each request is acted on once even though
  // the timer looks every 50 ms.
  bool take(const std::string& ask) {
    std::lock_guard lock(mutex);
    return asks.erase(ask) > 0;
  }
};

// An X server of the test's own, so that its window manager changes no
// other test's display: DISPLAY points at it while it lives.
class PrivateDisplay {
 public:
  // Starts Xvfb on a display number it picks itself. Xvfb writes that number, followed by a
  // newline, to the descriptor given by -displayfd.
  PrivateDisplay() {
    const std::string xvfb = test_programs::require("Xvfb");
    int fds[2];
    // Without the pipe nothing is started and name() stays empty, which the test asserts on.
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child keeps only the write end; the descriptor survives execl, and its number is
      // passed to Xvfb.
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
             "-nolisten", "tcp", static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit leaves the forked copy of the test's state without
      // running its exit handlers.
      _exit(127);
    }
    // The parent closes its write end, so the read below sees end of file if the child exits
    // without writing, for example when execl failed.
    close(fds[1]);
    // The read loop blocks until Xvfb writes the number, which it does once it accepts clients.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) {
      // For example, "1" read from the pipe gives DISPLAY ":1".
      display_ = ":" + number;
      setenv("DISPLAY", display_.c_str(), 1);
      // So that GTK connects to this X display rather than to a Wayland compositor; the X11 calls
      // below need the X11 backend.
      unsetenv("WAYLAND_DISPLAY");
    }
  }
  // Stops the server and reaps it; pid_ stays -1 if the pipe failed.
  ~PrivateDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// openbox on the display for the test's lifetime: maximising and the
// window's frame need a window manager.
class WindowManager {
 public:
  // Starts openbox on DISPLAY, which PrivateDisplay must already have set. It then polls up to 100
  // times, 100 ms apart (ten seconds), until openbox runs; the test checks running() itself
  // afterwards.
  WindowManager() {
    const std::string openbox = test_programs::require("openbox");
    pid_ = fork();
    if (pid_ == 0) {
      // --sm-disable keeps openbox from contacting a session manager.
      execl(openbox.c_str(), "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !running(); ++i) usleep(100 * 1000);
  }
  ~WindowManager() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A running EWMH window manager sets _NET_SUPPORTING_WM_CHECK on the root window, and xprop
  // prints a "window id" value for it only then.
  static bool running() {
    return test_programs::run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {}, true)
               .output.find("window id") != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
};

// The width and height that X reports for window `xid`, as "WxH".
std::string x_size(unsigned long xid) {
  // xwininfo prints lines such as "Width: 1000"; the number after each label is read with stol,
  // which stops at the end of the digits.
  std::string info = test_programs::run({"xwininfo", "-id", std::to_string(xid)}).output;
  auto field = [&](const std::string& name) {
    auto at = info.find(name);
    // A missing label gives "?", so the comparison fails with a readable value.
    return at == std::string::npos ? std::string("?")
                                   : std::to_string(std::stol(info.substr(at + name.size())));
  };
  return field("Width: ") + "x" + field("Height: ");
}

// A small window that offers one file to drag, as a file manager would.
struct DragSource {
  // The toplevel, destroyed together with the object.
  GtkWidget* window = nullptr;
  // Kept here because give_uri reads it on every drag-data-get.
  std::string uri;

  // The window sits at 10,10 and is 120 by 120, so its centre is 60 pixels in from its origin.
  // That centre is where the drag below begins.
  explicit DragSource(const std::filesystem::path& file)
      : uri(std::string("file://") + file.string()) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), 10, 10);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    // One target, text/uri-list, offered for a left-button drag with the copy action.
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    // `this` is the signal's user data, so the object must stay at its address while the window
    // exists; copying is deleted for that reason.
    g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), this);
    gtk_widget_show_all(window);
  }
  ~DragSource() { gtk_widget_destroy(window); }
  static void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                       gpointer self) {
    const std::string& uri = static_cast<DragSource*>(self)->uri;
    // gtk_selection_data_set_uris takes a null-terminated array, here of one URI.
    gchar* uris[] = {const_cast<gchar*>(uri.c_str()), nullptr};
    gtk_selection_data_set_uris(data, uris);
  }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;
};

TEST(CoreModules, ThroughTheRealBridgeInTheMainWindow) {
  shell_test::private_home();
  PrivateDisplay display;
  // An empty name means Xvfb never wrote its display number.
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowManager wm;
  ASSERT_TRUE(WindowManager::running()) << "openbox did not start";

  // The file the drag offers; both drag events must carry its path.
  std::filesystem::path dropped_file = shell_test::private_home() / "to upload.txt";
  std::ofstream(dropped_file) << "payload";

  Shared shared;
  // Runs on the server's thread. It stores the results and records each POST path as an ask for
  // the timer to take.
  HttpServer server([&](const HttpRequest& request) {
    if (request.method == "POST") {
      std::lock_guard lock(shared.mutex);
      json body = json::parse(request.body, nullptr, false);
      if (request.path == "/result")
        shared.result = body;
      else if (request.path == "/ask/x-geometry")
        shared.page_geometry = body;
      // "/ask/resize".substr(5) is "resize". POSTs to other paths also add an entry, which nothing
      // takes.
      shared.asks.insert(request.path.substr(5));
      return HttpResponse{200, "text/plain", "ok"};
    }
    // Every GET is answered with the page, with the call helper filled in.
    return HttpResponse{200, "text/html; charset=utf-8", shell_test::with_call_helper(kPage)};
  });

  // Tarnwick's own context, built from its embedded assets, instead of a test configuration.
  desk::EmbeddedContext context = twk::build_app_context(twk::embedded_assets());
  desk::Builder builder;
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  std::unique_ptr<DragSource> source;
  std::thread dragger;
  // The id of the 50 ms GLib timer, removed after run returns.
  guint ticker = 0;
  desk::gtk::Shell* shell = nullptr;
  unsigned long xid = 0;

  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    // The X calls below need the GTK shell's toplevel, so any other App fails setup.
    shell = dynamic_cast<desk::gtk::Shell*>(&app);
    desk::Window* window = app.window("main");
    if (!shell || !window) return "no main window";
    window->navigate(server.origin() + "/");
    window->show();
    // After show, the toplevel is realised and has a GdkWindow, and with it an X window id for
    // xdotool and xwininfo.
    xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(shell->toplevel("main"))));
    // A longer limit, 120 seconds, to leave time for resizing, maximising and dragging.
    exit_when = std::make_unique<shell_test::ExitWhen>(
        app, [&] { return shared.ready(); }, std::chrono::seconds(120));
    return std::nullopt;
  });

  std::string error;
  // Built and run here instead of through run_app, so that the timer below is added to the loop
  // before it starts.
  std::unique_ptr<desk::App> app = builder.build(std::move(context), error);
  ASSERT_TRUE(app) << error;

  // What the page asks of the test, on the main thread.
  struct Tick {
    // Wrapped in a struct so that a plain pointer to it can serve as GLib's user data.
    std::function<void()> step;
  } tick{[&] {
    if (shared.take("resize"))
      if (test_programs::run({"xdotool", "windowsize", std::to_string(xid), "1000", "700"}).status !=
          0)
        ADD_FAILURE() << "xdotool could not resize the window";
    // Read from X after the page has posted its own inner size, so both describe the window after
    // the resize.
    if (shared.take("x-geometry")) {
      std::string size = x_size(xid);
      std::lock_guard lock(shared.mutex);
      shared.x_geometry = size;
    }
    if (shared.take("drag")) {
      // Created on the main thread, where GTK widgets must be made.
      source = std::make_unique<DragSource>(dropped_file);
      // Let the source map before the pointer goes there.
      g_timeout_add(500, +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      }, new std::function<void()>([&] {
        int sx = 0, sy = 0, tx = 0, ty = 0;
        gdk_window_get_origin(gtk_widget_get_window(source->window), &sx, &sy);
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell->toplevel("main"))), &tx,
                              &ty);
        // The middle of the 120 by 120 source, and a point 400,300 into the main window, inside
        // the full-height drop zone.
        sx += 60, sy += 60, tx += 400, ty += 300;
        auto at = [](int x, int y) {
          return std::vector<std::string>{"mousemove", std::to_string(x), std::to_string(y)};
        };
        std::vector<std::string> command{"xdotool"};
        auto add = [&](std::vector<std::string> words) {
          command.insert(command.end(), words.begin(), words.end());
        };
        add(at(sx, sy));
        // Press the button, then move 20 pixels while holding it to pass GTK's drag threshold
        // before heading for the target.
        add({"sleep", "0.3", "mousedown", "1", "sleep", "0.2"});
        add(at(sx + 20, sy + 20));
        add({"sleep", "0.3"});
        // Five steps along the line, the fifth landing on tx,ty itself. For example, from sx 70 to
        // tx 500 the x values are 156, 242, 328, 414 and 500.
        for (int i = 1; i <= 5; ++i) {
          add(at(sx + (tx - sx) * i / 5, sy + (ty - sy) * i / 5));
          add({"sleep", "0.2"});
        }
        // A last small move over the target before release lets the target see motion before the
        // drop.
        add(at(tx + 5, ty + 5));
        add({"sleep", "0.5", "mouseup", "1"});
        // xdotool runs on its own thread because both windows live in this process; the main loop
        // must keep running to answer the drag protocol while the pointer moves.
        dragger = std::thread([command] {
          // A failure is only logged; the page then times out on the drag events, and the checks
          // report it.
          if (test_programs::run(command).status != 0) std::fprintf(stderr, "xdotool failed\n");
        });
      }));
    }
  }};
  // Every 50 ms the main loop runs the tick, which acts on whatever the page has asked for.
  ticker = g_timeout_add(50, +[](gpointer data) -> gboolean {
    static_cast<Tick*>(data)->step();
    return G_SOURCE_CONTINUE;
  }, &tick);

  int code = app->run([](desk::App&, desk::RunEvent) {});
  // Teardown order: the timer first, then the xdotool thread joined before its source window is
  // destroyed, then the exit watcher and the app.
  g_source_remove(ticker);
  if (dragger.joinable()) dragger.join();
  source.reset();
  exit_when.reset();
  app.reset();
  ASSERT_EQ(code, 0) << "the page did not report back in time";

  // The page posts /result on success and on failure alike, so a zero code means the result is
  // set.
  json r = *shared.result;
  ASSERT_FALSE(r.contains("failed")) << r["failed"];
  auto ok = [](const json& v) { return json{{"ok", true}, {"value", v}}; };
  auto err = [](const json& v) { return json{{"ok", false}, {"value", v}}; };

  EXPECT_EQ(r["app_version"], ok("1.1.0"));
  EXPECT_EQ(r["app_name"], ok("Tarnwick"));
  EXPECT_EQ(r["app_identifier"], ok("com.twk.desktop"));
  // Only success is checked for the framework version.
  EXPECT_EQ(r["app_desk_version"]["ok"], true);
  EXPECT_EQ(r["app_bundle_type"], ok(nullptr));

  EXPECT_EQ(r["window_title"], ok("Tarnwick"));
  EXPECT_EQ(r["window_is_visible"], ok(true));
  EXPECT_EQ(r["window_is_resizable"], ok(true));
  EXPECT_EQ(r["window_is_maximizable"], ok(true));
  EXPECT_EQ(r["window_is_closable"], ok(true));
  EXPECT_EQ(r["window_is_fullscreen"], ok(false));
  EXPECT_EQ(r["window_is_minimized"], ok(false));
  for (const char* flag : {"is_focused", "is_decorated", "is_minimizable", "is_enabled",
                           "is_always_on_top"})
    EXPECT_TRUE(r[std::string("window_") + flag]["value"].is_boolean()) << flag;
  // The Xvfb screen runs at scale 1.
  EXPECT_EQ(r["window_scale_factor"], ok(1.0));
  EXPECT_EQ(r["window_theme"]["ok"], true);
  EXPECT_EQ(r["window_get_all_windows"], ok(json::array({"main"})));

  // The Xvfb screen, 1920 by 1080.
  ASSERT_EQ(r["window_available_monitors"]["ok"], true);
  const json& monitors = r["window_available_monitors"]["value"];
  ASSERT_EQ(monitors.size(), 1u) << monitors;
  EXPECT_EQ(monitors[0]["size"], (json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(monitors[0]["position"], (json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(monitors[0]["scaleFactor"], 1.0);
  EXPECT_TRUE(monitors[0]["workArea"]["size"].is_object());
  // The primary monitor, the current one and the one at 10,10 are all the single screen; -5000,0
  // lies on no monitor and gives null.
  EXPECT_EQ(r["window_primary_monitor"], ok(monitors[0]));
  EXPECT_EQ(r["window_current_monitor"], ok(monitors[0]));
  EXPECT_EQ(r["monitor_at_origin"], ok(monitors[0]));
  EXPECT_EQ(r["monitor_far_away"], ok(nullptr));
  EXPECT_TRUE(r["window_cursor_position"]["value"].contains("x"));
  EXPECT_TRUE(r["window_outer_size"]["value"]["width"].is_number());

  // One web view, labelled like its window.
  EXPECT_EQ(r["webviews"], ok(json::array({{{"label", "main"}, {"windowLabel", "main"}}})));
  EXPECT_EQ(r["webview_position"], ok(json({{"x", 0}, {"y", 0}})));
  EXPECT_TRUE(r["webview_size"]["value"]["width"].is_number());
  // Tarnwick's configuration for `main` does not allow developer tools, so the toggle is refused.
  EXPECT_EQ(r["devtools"],
            err("developer tools are not enabled for the web view \"main\": its window's "
                "configuration does not allow them"));

  // The application data directory is the private home's data directory followed by the
  // identifier.
  std::string app_data = (shell_test::private_home() / "data" / "com.twk.desktop").string();
  EXPECT_EQ(r["app_data"], ok(app_data));
  // "vault/../store.json" is normalised when resolved, so it lands as store.json directly under
  // AppData.
  EXPECT_EQ(r["app_data_file"], ok(app_data + "/store.json"));
  // Each key is the command name, a space and the JSON of its arguments, exactly as the page built
  // them.
  const json expected_paths = {
      {"join {\"paths\":[\"/a\",\"b\",\"../c\"]}", ok("/a/c")},
      {"join {\"paths\":[]}", ok(".")},
      {"normalize {\"path\":\"/a//b/./c/..\"}", ok("/a/b")},
      {"normalize {\"path\":\"\"}", ok(".")},
      {"dirname {\"path\":\"/a/b/c.txt\"}", ok("/a/b")},
      {"dirname {\"path\":\"c.txt\"}", ok(".")},
      {"basename {\"path\":\"/a/b/c.txt\"}", ok("c.txt")},
      {"basename {\"path\":\"/a/b/c.txt\",\"ext\":\".txt\"}", ok("c")},
      {"extname {\"path\":\"archive.tar.gz\"}", ok(".gz")},
      {"extname {\"path\":\".bashrc\"}", ok("")},
      {"is_absolute {\"path\":\"/a\"}", ok(true)},
      {"is_absolute {\"path\":\"a/b\"}", ok(false)},
      {"resolve {\"paths\":[\"/x\",\"y\",\"..\",\"z\"]}", ok("/x/z")},
  };
  EXPECT_EQ(r["path"], expected_paths);

  const std::uint64_t id = r["listener_id"];
  // Each delivered event carries the listener id that listen returned.
  auto delivered = [&](int n) { return json{{"event", "vault-saved"}, {"id", id}, {"payload", {{"n", n}}}}; };
  // Event n 3 went to window `other` and is missing; event n 4, sent to `main`, arrives.
  EXPECT_EQ(r["events_before_unlisten"], json::array({delivered(1), delivered(2), delivered(4)}));
  // Still 3 after unlisten: the n 5 emit reached no listener.
  EXPECT_EQ(r["events_after_unlisten"], 3);

  const json& bad = r["bad"];
  EXPECT_EQ(bad["label_type"],
            err("invalid args `label` for command `plugin:window|inner_size`: invalid type: "
                "integer `7`, expected a string"));
  EXPECT_EQ(bad["unknown_label"], err("no window labelled \"settings\""));
  EXPECT_EQ(bad["unknown_webview"], err("no web view labelled \"settings\""));
  EXPECT_EQ(bad["missing_point"],
            err("invalid args `y` for command `plugin:window|monitor_from_point`: command "
                "plugin:window|monitor_from_point missing required key y"));
  // Only the start of the message is checked; the list of valid variables follows it.
  EXPECT_TRUE(bad["unknown_directory"]["value"].get<std::string>().starts_with(
      "unknown directory variable `Vault`; expected one of AppCache"));
  EXPECT_EQ(bad["no_directory_here"],
            err("the directory variable `Log` has no directory on this platform"));
  EXPECT_EQ(bad["directory_type"],
            err("invalid args `directory` for command `plugin:path|resolve_directory`: invalid "
                "type: sequence, expected a string"));
  EXPECT_EQ(bad["paths_type"],
            err("invalid args `paths` for command `plugin:path|join`: invalid type: string "
                "\"a/b\", expected a sequence"));
  EXPECT_TRUE(bad["event_name"]["value"].get<std::string>().starts_with(
      "invalid event name \"vault saved!\": "));
  EXPECT_TRUE(bad["event_listen_name"]["value"].get<std::string>().starts_with(
      "invalid event name \"\": "));
  EXPECT_EQ(bad["target_kind"]["ok"], false);
  EXPECT_EQ(bad["app_event"]["ok"], false);
  // set_title is not granted to this window by Tarnwick's capability.
  EXPECT_EQ(bad["not_granted"], err("Command plugin:window|set_title not allowed by ACL"));
  EXPECT_TRUE(r["app_listener"]["value"].is_number());

  // X resized the window: the page heard it, and its size is X's.
  EXPECT_EQ(r["resize_event"]["event"], "twk://resize");
  // The event payload is the new inner size.
  EXPECT_EQ(r["resize_event"]["payload"], (json{{"width", 1000}, {"height", 700}}));
  EXPECT_EQ(r["inner_size_after_resize"], ok(json({{"width", 1000}, {"height", 700}})));
  ASSERT_TRUE(shared.x_geometry);
  // X's own report agrees with the page's.
  EXPECT_EQ(*shared.x_geometry, "1000x700");

  // False before the toggle. It must then turn true within the page's 100 polls, 100 ms apart; the
  // page toggles back afterwards.
  EXPECT_EQ(r["is_maximized_before"], ok(false));
  EXPECT_EQ(r["toggle"], ok(nullptr));
  EXPECT_EQ(r["is_maximized_after"], ok(true));

  EXPECT_EQ(r["drag_enter"]["event"], "twk://drag-enter") << r["drag_enter"];
  EXPECT_EQ(r["drag_enter"]["payload"]["paths"], json::array({dropped_file.string()}));
  EXPECT_EQ(r["drag_drop"]["event"], "twk://drag-drop") << r["drag_drop"];
  EXPECT_EQ(r["drag_drop"]["payload"]["paths"], json::array({dropped_file.string()}));
  EXPECT_TRUE(r["drag_drop"]["payload"]["position"]["x"].is_number());
  // The engine saw nothing of it: no DOM drag event, no navigation to the file.
  EXPECT_EQ(r["dom_drag_events"], 0);
  // The page is still at "/", so the web view did not navigate to the dropped file.
  EXPECT_EQ(r["still_here"], "/");
}

}  // namespace
