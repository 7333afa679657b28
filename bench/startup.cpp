// Time from process start to a page shown in the main window, two ways.
//
// Shell start path: the host's own start path (its context built on its
// thread, the desk application with its plug-ins and command handler, the
// window created hidden from the configuration, then navigated and shown by
// the set-up hook) against a minimal GTK + WebKitGTK program of the bench's
// own that opens the same static page. Services and tray left out.
//
// End to end: the real binary from a resource directory of the bench's own,
// with the stand-in web server and PTY server, the port scan, the wait and
// the tray (on a private session bus with a status-notifier watcher), until
// the stand-in's page runs in the main window. It is compared with the larger
// of the minimal program above and the stand-in web server's own time to
// listen: the window is created at about:blank before the set-up hook, so the
// web engine starts while the web server does, and start-up should cost
// little more than the slower of the two.
//
// A page reports as soon as it runs, which is when the clock stops.
// Run under a display: xvfb-run -a bench_startup
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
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
#include "tests/fixtures/tray_dbus.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;

int run_desk(const std::string& url) {
  desk::EmbeddedContext context;
  std::thread([&] { context = twk::build_app_context(twk::embedded_assets()); }).join();
  twk::Host host;
  desk::Builder builder;
  twk::assemble(builder, host);
  // Not a copy of the product on the user's session: another one running
  // there must not take these starts over.
  builder.single_instance({});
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

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Environment texts: ours with `overrides` applied.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : overrides)
      replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

const std::string kStandIn = TWK_SOURCE_DIR "/server/packages/web/server.js";

// The stand-in web server started the way the host starts it, until it
// accepts a connection.
double time_standin_listen() {
  std::uint16_t port = 0;
  {
    test_net::LoopbackListener probe(0, [](int) {});
    port = probe.port();
  }
  auto env_texts = environment_with({{"PORT", std::to_string(port)}, {"HOSTNAME", "127.0.0.1"}});
  auto envp = pointers(env_texts);
  std::string node = TWK_BINARY_DIR "/node", script = kStandIn;
  char* argv[] = {node.data(), script.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn node");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  double took = -1;
  while (took < 0 && since(start) < 30000) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) took = since(start);
    ::close(fd);
    if (took < 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (took < 0) {
    std::fprintf(stderr, "the stand-in web server never listened\n");
    std::exit(1);
  }
  return took;
}

// The stand-in as the product ships it, wrapped so that its page tells the
// bench (on standard output, which the host passes on) once it runs.
constexpr const char* kReportingStandIn = R"js('use strict';
const http = require('node:http');
const createServer = http.createServer;
http.createServer = (handler) => createServer((request, response) => {
  if (request.method === 'POST' && request.url === '/bench-shown') {
    process.stdout.write('shown\n');
    response.end();
    return;
  }
  if (request.url === '/') {
    const end = response.end.bind(response);
    response.end = (body, ...rest) => end(String(body).replace('</body>',
        "<script>fetch('/bench-shown', {method: 'POST'})</script></body>"), ...rest);
  }
  handler(request, response);
});
require(process.env.TWK_BENCH_STANDIN);
)js";

// A resource directory laid out like an installation: a copy of the binary,
// `node`, the reporting stand-in and the PTY stand-in.
std::filesystem::path make_bundle() {
  namespace fs = std::filesystem;
  fs::path dir = shell_test::private_home() / "bundle";
  fs::create_directories(dir / "server/packages/web");
  fs::copy_file(TWK_EXE, dir / "tarnwick", fs::copy_options::overwrite_existing);
  fs::remove(dir / "node");
  fs::create_symlink(fs::read_symlink(TWK_BINARY_DIR "/node"), dir / "node");
  std::FILE* f = std::fopen((dir / "server/packages/web/server.js").c_str(), "w");
  std::fputs(kReportingStandIn, f);
  std::fclose(f);
  fs::copy_file(TWK_SOURCE_DIR "/server/pty-server.mjs", dir / "server/pty-server.mjs",
                fs::copy_options::overwrite_existing);
  return dir;
}

// The real binary, end to end, until the stand-in's page has run.
double time_end_to_end(const std::filesystem::path& bundle, const std::string& bus) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  auto env_texts = environment_with({{"DBUS_SESSION_BUS_ADDRESS", bus},
                                     {"TWK_BENCH_STANDIN", kStandIn},
                                     {"NO_AT_BRIDGE", "1"},
                                     {"DESKTOP_STARTUP_ID", ""}});
  auto envp = pointers(env_texts);
  std::string exe = (bundle / "tarnwick").string();
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::perror("posix_spawn tarnwick");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string seen;
  double took = -1;
  char buffer[256];
  while (took < 0) {
    pollfd readable{out[0], POLLIN, 0};
    if (::poll(&readable, 1, 60000) <= 0) break;
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find("shown\n") != std::string::npos) took = since(start);
  }
  ::close(out[0]);
  kill(pid, SIGTERM);  // the orderly stop: services ended, files deleted
  waitpid(pid, nullptr, 0);
  if (took < 0) {
    std::fprintf(stderr, "end to end: the stand-in's page never reported\n");
    std::exit(1);
  }
  return took;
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
  // End to end, on a bus of the bench's own: no other copy of the program
  // can be there to hand over to, and a watcher stands for the panel.
  std::filesystem::path bundle = make_bundle();
  tray_test::PrivateBus bus(shell_test::private_home());
  if (!bus.ok()) {
    std::fprintf(stderr, "no dbus-daemon for the end-to-end case\n");
    return 1;
  }
  tray_test::Watcher watcher(bus.address());
  time_standin_listen();
  time_end_to_end(bundle, bus.address());
  std::vector<double> listen, e2e;
  for (int round = 0; round < kRounds; ++round) {
    listen.push_back(time_standin_listen());
    e2e.push_back(time_end_to_end(bundle, bus.address()));
  }

  double b = median(bare), d = median(desk), l = median(listen), e = median(e2e);
  double reference = std::max(b, l);
  std::printf("start to page shown, median of %d starts each\n", kRounds);
  std::printf("%-44s %8.1f ms\n", "minimal GTK + WebKitGTK program", b);
  std::printf("%-44s %8.1f ms\n", "host start path (desk)", d);
  std::printf("ratio desk / minimal: %.2f (goal: at most 1.2)\n\n", d / b);
  std::printf("%-44s %8.1f ms\n", "stand-in web server's own time to listen", l);
  std::printf("%-44s %8.1f ms\n", "tarnwick end to end (services, tray)", e);
  std::printf("ratio end to end / larger of %.1f ms (minimal) and %.1f ms (listen): %.2f "
              "(goal: at most 1.15)\n",
              b, l, e / reference);
  return 0;
}
