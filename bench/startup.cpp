// Time from process start to the main window shown with a page that is
// ready at once: the host's own start path (its context built on its thread,
// the desk application with its plug-ins and command handler, the window
// created hidden from the configuration, then navigated and shown by the
// set-up hook) against a minimal GTK + WebKitGTK program of the bench's own
// that opens the same address. The page reports to the bench's server as
// soon as it runs, which is when the clock stops. Local services and the
// tray are left out: they are not the shell's start-up.
// Run under a display: xvfb-run -a bench_startup
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "desk/app.h"
#include "src/app.h"
#include "src/context/context.h"
#include "tests/fixtures/shell_app_support.h"
#include "tests/fixtures/shell_http_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;

int run_desk(const std::string& url) {
  desk::EmbeddedContext context;
  std::thread([&] { context = twk::build_app_context(twk::embedded_assets()); }).join();
  desk::Builder builder;
  twk::assemble(builder);
  // The same start path without the services and the tray: only the page
  // at `url` is shown.
  builder.setup([url](desk::App& app) -> std::optional<std::string> {
    desk::Window* window = app.window("main");
    if (!window) return std::string("no main window");
    window->navigate(url);
    if (!window->show()) return std::string("the main window could not be shown");
    return std::nullopt;
  });
  std::string error;
  auto app = builder.build(std::move(context), error);
  if (!app) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return app->run([](desk::App&, desk::RunEvent) {});
}

int run_bare(const std::string& url) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}

// Starts this program in `mode` and returns how long until the page
// reported, in milliseconds.
double time_one(const char* self, const char* mode, const std::string& url,
                std::atomic<long long>& reported_at) {
  reported_at = 0;
  std::string mode_arg = mode;
  std::string url_arg = url;
  char* argv[] = {const_cast<char*>(self), mode_arg.data(), url_arg.data(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  auto deadline = start + std::chrono::seconds(60);
  while (reported_at == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  if (reported_at == 0) {
    std::fprintf(stderr, "%s: the page never reported\n", mode);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(
             Clock::time_point(Clock::duration(reported_at.load())) - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  shell_test::private_home();
  if (argc == 3 && std::strcmp(argv[1], "--desk") == 0) return run_desk(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--bare") == 0) return run_bare(argv[2]);

  if (!g_getenv("DISPLAY")) {
    std::fprintf(stderr, "needs a display (try xvfb-run -a)\n");
    return 1;
  }
  std::atomic<long long> reported_at{0};
  shell_test::HttpServer server([&](const shell_test::HttpRequest& request) {
    if (request.method == "POST" && request.path == "/ready") {
      reported_at = Clock::now().time_since_epoch().count();
      return shell_test::HttpResponse{200, "text/plain", "ok"};
    }
    return shell_test::HttpResponse{
        200, "text/html",
        "<!doctype html><p>ready</p><script>fetch('/ready', {method: 'POST'})</script>"};
  });
  std::string url = server.origin() + "/";
  const char* self = "/proc/self/exe";
  std::string exe = std::filesystem::read_symlink(self).string();

  // One untimed start of each warms the file cache for both.
  time_one(exe.c_str(), "--bare", url, reported_at);
  time_one(exe.c_str(), "--desk", url, reported_at);
  std::vector<double> bare, desk;
  for (int round = 0; round < kRounds; ++round) {
    bare.push_back(time_one(exe.c_str(), "--bare", url, reported_at));
    desk.push_back(time_one(exe.c_str(), "--desk", url, reported_at));
  }
  double b = median(bare), d = median(desk);
  std::printf("start to page shown, median of %d starts each\n", kRounds);
  std::printf("%-32s %8.1f ms\n", "minimal GTK + WebKitGTK program", b);
  std::printf("%-32s %8.1f ms\n", "host start path (desk)", d);
  std::printf("ratio desk / minimal: %.2f (goal: at most 1.2)\n", d / b);
  return 0;
}
