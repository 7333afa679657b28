// The real binary with the stand-in services, on a display and a session
// bus of the test's own, seen from the outside: what a panel sees of the
// tray, what the screen shows of the window, and what is left when it ends.
// Runs the real binary, which scans the web server's ports:
// TWK_USES_PORT_RANGE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tests/fixtures/tray_dbus.h"
#include "tests/fixtures/tray_host.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tray_test::HostProcess;
using tray_test::ProcessWatch;
using tray_test::Variant;
using tray_test::wait_until;

// Start-up waits for the web server (up to 20 s by itself); under the
// sanitizers everything is slower again.
constexpr auto kStartup = 180s;
constexpr auto kStep = 30s;

// The stand-in page's background, #1e6b52.
bool is_page_colour(const std::uint8_t* p) {
  auto near = [](int a, int b) { return std::abs(a - b) <= 6; };
  return near(p[0], 0x1e) && near(p[1], 0x6b) && near(p[2], 0x52);
}

class TrayEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Whatever the host leaves behind becomes ours to see and reap.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tray_e2e." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    home_ = dir_ / "home";
    fs::create_directories(home_);
    fs::permissions(dir_, fs::perms::owner_all);
    display_ = std::make_unique<tray_test::VirtualDisplay>();
    ASSERT_TRUE(display_->ok()) << "no Xvfb";
  }
  void TearDown() override {
    second_.reset();
    host_.reset();
    // After a failure the host was killed: what it left running goes too.
    for (pid_t pid : orphans()) ::kill(pid, SIGKILL);
    wait_until(
        [&] {
          reap_orphans();
          return orphans().empty();
        },
        10s);
    watcher_.reset();
    client_.reset();
    bus_.reset();
    wm_.reset();
    display_.reset();
    reap_orphans();
    fs::remove_all(dir_);
  }

  // The private bus, with the test's watcher (a panel's) unless told not.
  void start_bus(bool with_watcher = true) {
    bus_ = std::make_unique<tray_test::PrivateBus>(dir_);
    ASSERT_TRUE(bus_->ok()) << "no dbus-daemon";
    if (with_watcher) start_watcher();
    client_ = tray_test::connect_bus(bus_->address());
    ASSERT_TRUE(client_);
  }
  void start_watcher() {
    watcher_ = std::make_unique<tray_test::Watcher>(bus_->address());
    ASSERT_TRUE(watcher_->ok());
  }

  void start_host(const std::string& bus_address,
                  const std::map<std::string, std::string>& extra = {}) {
    host_ = launch(TWK_EXE, "host.log", bus_address, extra);
  }

  std::unique_ptr<HostProcess> launch(const std::string& exe, const char* log,
                                      const std::string& bus_address,
                                      const std::map<std::string, std::string>& extra = {}) {
    auto env = tray_test::host_environment(home_, display_->name(), bus_address, dir_);
    for (const auto& [k, v] : extra) env[k] = v;
    return std::make_unique<HostProcess>(exe, dir_ / log, home_, env);
  }

  // Our own children other than the display and the bus: what the host
  // left behind (this process is their subreaper).
  std::vector<pid_t> orphans() {
    std::vector<pid_t> out;
    for (pid_t pid : tray_test::children_of(::getpid())) {
      if (display_ && pid == display_->pid()) continue;
      if (host_ && pid == host_->pid()) continue;
      if (second_ && pid == second_->pid()) continue;
      if (wm_ && pid == wm_->pid()) continue;
      if (is_bus_daemon(pid)) continue;
      out.push_back(pid);
    }
    return out;
  }
  bool is_bus_daemon(pid_t pid) {
    return tray_test::cmdline_of(pid).rfind("dbus-daemon", 0) == 0;
  }
  void reap_orphans() {
    for (pid_t pid : tray_test::children_of(::getpid())) ::waitpid(pid, nullptr, WNOHANG);
  }

  // Orphans that are still running `grace` after the host ended; reaps
  // the ones that ended. Processes that die with their parent get a
  // moment to notice it.
  std::vector<std::string> survivors(std::chrono::milliseconds grace) {
    std::vector<std::string> out;
    wait_until(
        [&] {
          reap_orphans();
          return orphans().empty();
        },
        grace);
    for (pid_t pid : orphans()) out.push_back(std::to_string(pid) + " " + tray_test::cmdline_of(pid));
    return out;
  }

  std::string host_log() { return host_ ? host_->output() : std::string(); }

  fs::path dir_, home_;
  std::unique_ptr<tray_test::VirtualDisplay> display_;
  std::unique_ptr<tray_test::PrivateBus> bus_;
  std::unique_ptr<tray_test::Watcher> watcher_;
  tray_test::Connection client_;
  std::unique_ptr<HostProcess> host_, second_;
  std::unique_ptr<tray_test::WindowManager> wm_;
};

// No time stamp in it: a made-up one would predate the server's own clock,
// and focus requests with it would be ignored.
constexpr const char* kStartupId = "tarnwick-e2e-first";

TEST_F(TrayEndToEnd, TrayWindowAndQuit) {
  start_bus();
  // What a launcher hears of the start: its notification ends when the
  // window is shown.
  tray_test::X11 launcher(display_->name());
  ASSERT_TRUE(launcher.ok());
  launcher.watch_startup_messages();
  start_host(bus_->address(), {{"DESKTOP_STARTUP_ID", kStartupId}});

  // --- The item registers, and shows what a panel needs. ---
  ASSERT_TRUE(watcher_->wait_for(1, kStartup)) << host_log();
  const auto registration = watcher_->registrations()[0];
  const std::string item = registration.service;
  GDBusConnection* bus = client_.get();
  constexpr const char* kItem = "org.kde.StatusNotifierItem";

  Variant tooltip = tray_test::get_property(bus, item, "/StatusNotifierItem", kItem, "ToolTip");
  ASSERT_TRUE(tooltip);
  const gchar* tip_title = nullptr;
  g_variant_get_child(tooltip.get(), 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "Tarnwick");

  Variant pixmaps =
      tray_test::get_property(bus, item, "/StatusNotifierItem", kItem, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &w, &h, &bytes);
    Variant owned(bytes);
    EXPECT_EQ(w, 44);
    EXPECT_EQ(h, 44);
    EXPECT_EQ(g_variant_n_children(bytes), 44u * 44u * 4u);
  }
  Variant is_menu = tray_test::get_property(bus, item, "/StatusNotifierItem", kItem, "ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get()));
  Variant menu_path = tray_test::get_property(bus, item, "/StatusNotifierItem", kItem, "Menu");
  ASSERT_TRUE(menu_path);
  const std::string menu = g_variant_get_string(menu_path.get(), nullptr);

  std::optional<std::vector<tray_test::MenuEntry>> layout;
  ASSERT_TRUE(wait_until(
      [&] {
        layout = tray_test::menu_layout(bus, item, menu.c_str());
        return layout && !layout->empty();
      },
      kStep));
  ASSERT_EQ(layout->size(), 3u);
  EXPECT_EQ((*layout)[0].label, "Ouvrir Tarnwick");
  EXPECT_EQ((*layout)[0].type, "");
  EXPECT_EQ((*layout)[1].type, "separator");
  EXPECT_EQ((*layout)[2].label, "Quitter");
  EXPECT_EQ((*layout)[2].type, "");
  const int show_id = (*layout)[0].id;
  const int quit_id = (*layout)[2].id;

  // --- Both services run as children of the host. ---
  std::optional<pid_t> web_pid, pty_pid;
  std::vector<pid_t> tree = tray_test::descendants_of(host_->pid());
  for (pid_t pid : tree) {
    std::string cmd = tray_test::cmdline_of(pid);
    if (cmd.find("packages/web/server.js") != std::string::npos) web_pid = pid;
    if (cmd.find("pty-server.mjs") != std::string::npos) pty_pid = pid;
  }
  ASSERT_TRUE(web_pid && pty_pid) << host_log();
  ProcessWatch web(*web_pid), pty(*pty_pid);
  ASSERT_TRUE(web.ok() && pty.ok());
  const fs::path port_file = home_ / ".twk" / "port";
  const fs::path pty_port_file = home_ / ".twk" / "pty-port";
  ASSERT_TRUE(fs::exists(port_file)) << host_log();
  // The PTY server stand-in publishes nothing; the host only ever deletes
  // this file, so the test puts it there.
  std::ofstream(pty_port_file) << "3099";

  // --- The window is up and shows the stand-in page. ---
  tray_test::X11 x(display_->name());
  ASSERT_TRUE(x.ok());
  std::optional<Window> window;
  ASSERT_TRUE(wait_until([&] { return (window = x.find_toplevel(host_->pid(), "Tarnwick")); },
                         kStep));
  ASSERT_TRUE(x.is_viewable(*window));
  {
    // The notification ends with a "remove" for its id, once and only
    // after the window is up (the map comes first on the same connection).
    bool viewable_then = false;
    auto removed = [&] {
      for (const std::string& m : launcher.startup_messages())
        if (m.rfind("remove:", 0) == 0 && m.find(kStartupId) != std::string::npos) return true;
      return false;
    };
    EXPECT_TRUE(wait_until([&] { return removed() && (viewable_then = x.is_viewable(*window)); },
                           kStep))
        << ::testing::PrintToString(launcher.startup_messages());
    EXPECT_TRUE(viewable_then);
  }
  // Every size of the application icon, for task switchers and docks.
  const auto sizes = x.icon_sizes(*window);
  EXPECT_EQ(sizes, (std::vector<std::pair<long, long>>{
                       {16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));

  std::size_t page_pixels = 0;
  bool page_shown = wait_until(
      [&] {
        const tray_test::X11::Picture screen = x.screen();
        page_pixels = 0;
        for (std::size_t i = 0; i + 2 < screen.rgb.size(); i += 3)
          if (is_page_colour(&screen.rgb[i])) ++page_pixels;
        // Most of the 1280 x 800 window is the page's background.
        return page_pixels > 1280u * 800u / 2;
      },
      kStep, 500ms);
  EXPECT_TRUE(page_shown) << page_pixels << " pixels of the page's colour\n" << host_log();

  // --- Closing hides; nothing else goes. Activate and "Ouvrir Tarnwick"
  // each bring it back with the focus. ---
  auto close_and_check_hidden = [&] {
    x.request_close(*window);
    ASSERT_TRUE(wait_until([&] { return !x.is_viewable(*window); }, kStep));
    // Give a wrongly closing window the time to take something with it.
    wait_until([] { return false; }, 500ms);
    EXPECT_FALSE(host_->poll_exit()) << host_log();
    EXPECT_FALSE(web.ended()) << host_log();
    EXPECT_FALSE(pty.ended()) << host_log();
    EXPECT_TRUE(fs::exists(port_file));
    EXPECT_TRUE(x.find_toplevel(host_->pid(), "Tarnwick"));
    EXPECT_TRUE(tray_test::get_property(bus, item, "/StatusNotifierItem", kItem, "Status"));
  };
  auto check_shown = [&](const char* how) {
    EXPECT_TRUE(wait_until([&] { return x.is_viewable(*window); }, kStep)) << how;
    EXPECT_TRUE(wait_until([&] { return x.has_focus(*window); }, kStep)) << how;
  };

  close_and_check_hidden();
  std::string error;
  ASSERT_TRUE(tray_test::call(bus, item, "/StatusNotifierItem", kItem, "Activate",
                              g_variant_new("(ii)", 0, 0), &error))
      << error;
  check_shown("Activate");

  close_and_check_hidden();
  ASSERT_TRUE(tray_test::click_menu_item(bus, item, menu.c_str(), show_id, &error)) << error;
  check_shown("Ouvrir Tarnwick");
  // Again while visible: still shown, nothing else happens.
  ASSERT_TRUE(tray_test::click_menu_item(bus, item, menu.c_str(), show_id, &error)) << error;
  check_shown("Ouvrir Tarnwick, already visible");
  EXPECT_FALSE(host_->poll_exit());

  // --- ContextMenu, for panels that ask the item to show its menu: a
  // pop-up opens, and the hidden window stays hidden. ---
  close_and_check_hidden();
  ASSERT_TRUE(tray_test::call(bus, item, "/StatusNotifierItem", kItem, "ContextMenu",
                              g_variant_new("(ii)", 0, 0), &error))
      << error;
  EXPECT_TRUE(wait_until(
      [&] {
        for (Window w : x.viewable_toplevels())
          if (w != *window) return true;
        return false;
      },
      kStep))
      << host_log();
  wait_until([] { return false; }, 300ms);
  EXPECT_FALSE(x.is_viewable(*window));
  // The pop-up is placed without a warning from the toolkit.
  EXPECT_EQ(host_log().find("-WARNING"), std::string::npos) << host_log();
  EXPECT_EQ(host_log().find("-CRITICAL"), std::string::npos) << host_log();

  // --- "Quitter": the PTY server goes first, then the web server. ---
  // Each stop ends its child and waits for it before it deletes its file,
  // so the order of the two deletions is the order of the two stops.
  int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(notify, 0);
  ASSERT_GE(::inotify_add_watch(notify, (home_ / ".twk").c_str(), IN_DELETE), 0);
  std::vector<ProcessWatch> everyone;
  for (pid_t pid : tray_test::descendants_of(host_->pid())) everyone.emplace_back(pid);

  // The host may be gone before it answers; the answer does not matter.
  tray_test::click_menu_item(bus, item, menu.c_str(), quit_id);

  std::vector<std::string> deleted;
  bool pty_ended_before_its_file_went = false;
  wait_until(
      [&] {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(notify, buffer, sizeof buffer)) > 0) {
          for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            if (event->len > 0) {
              deleted.emplace_back(event->name);
              if (deleted.back() == "pty-port") pty_ended_before_its_file_went = pty.ended();
            }
            p += sizeof(inotify_event) + event->len;
          }
        }
        return deleted.size() >= 2;
      },
      kStep, 1ms);
  ::close(notify);
  EXPECT_EQ(deleted, (std::vector<std::string>{"pty-port", "port"})) << host_log();
  EXPECT_TRUE(pty_ended_before_its_file_went);

  ASSERT_TRUE(host_->wait_exit(kStep)) << host_log();
  EXPECT_TRUE(WIFEXITED(host_->status()) && WEXITSTATUS(host_->status()) == 0)
      << "wait status " << host_->status() << "\n"
      << host_log();
  EXPECT_TRUE(web.ended());
  EXPECT_TRUE(pty.ended());
  EXPECT_FALSE(fs::exists(port_file));
  EXPECT_FALSE(fs::exists(pty_port_file));
  const std::vector<std::string> left = survivors(10s);
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  for (const ProcessWatch& p : everyone)
    EXPECT_TRUE(p.ended()) << p.pid() << " " << tray_test::cmdline_of(p.pid());
  // The exit event stopped both services a second time, and found nothing
  // to do: no complaint on the way out.
  EXPECT_EQ(host_log().find("Failed"), std::string::npos) << host_log();
}

TEST_F(TrayEndToEnd, WithoutASessionBusStartUpFailsAfterTheServicesStarted) {
  // An address that leads nowhere: nothing to connect to and, with the
  // address set, no reason for the bus library to launch a bus itself.
  start_host("unix:path=" + (dir_ / "no-bus").string());
  ASSERT_TRUE(host_->wait_exit(kStartup)) << host_log();
  std::vector<std::string> left = survivors(10s);

  const std::string log = host_log();
  EXPECT_TRUE(WIFEXITED(host_->status()) && WEXITSTATUS(host_->status()) != 0)
      << "wait status " << host_->status();
  const std::string failure = "Failed to setup app: error encountered during setup hook: ";
  auto web_started = log.find("[TWK] Starting Next.js on port ");
  auto pty_started = log.find("[TWK] PTY server started on port 3099\n");
  auto failed = log.find(failure);
  ASSERT_NE(web_started, std::string::npos) << log;
  ASSERT_NE(pty_started, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(web_started, pty_started);
  EXPECT_LT(pty_started, failed);
  // The cause follows on the same line.
  auto end = log.find('\n', failed);
  EXPECT_GT(end, failed + failure.size() + 1) << log;

  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left) << "\n" << log;
}

}  // namespace

namespace {

// The main window of `host`, once it is viewable.
std::optional<Window> shown_window(tray_test::X11& x, pid_t host) {
  std::optional<Window> window;
  wait_until([&] { return (window = x.find_toplevel(host, "Tarnwick")) && x.is_viewable(*window); },
             kStep);
  return window;
}

// Sockets in TIME_WAIT whose local end is 127.0.0.1:port.
int time_waits_on(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  int count = 0;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "06") ++count;
  }
  return count;
}

// One request the server answers and then closes, as a page's last request
// before a quit: the server's end of it waits in TIME_WAIT afterwards.
bool fetch_and_let_the_server_close(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ok = ok && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char buffer[4096];
  ssize_t n;
  std::size_t got = 0;
  while (ok && (n = ::read(fd, buffer, sizeof buffer)) > 0) got += static_cast<std::size_t>(n);
  ::close(fd);
  return ok && got > 0;
}

std::uint16_t port_in(const fs::path& file) {
  std::string text = tray_test::read_file(file);
  return text.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(text));
}

}  // namespace

// A second start finds the first on the session bus, brings its window
// back and ends; it touches no port, file or service. A quit and an
// immediate restart then keep the port (and the page its origin).
TEST_F(TrayEndToEnd, ASecondStartShowsTheFirstAndARestartKeepsThePort) {
  start_bus();
  start_host(bus_->address());
  ASSERT_TRUE(watcher_->wait_for(1, kStartup)) << host_log();
  const std::string item = watcher_->registrations()[0].service;
  tray_test::X11 x(display_->name());
  ASSERT_TRUE(x.ok());
  std::optional<Window> window = shown_window(x, host_->pid());
  ASSERT_TRUE(window) << host_log();

  const fs::path port_file = home_ / ".twk" / "port";
  ASSERT_TRUE(fs::exists(port_file)) << host_log();
  const std::string port_text = tray_test::read_file(port_file);
  const auto port_written = fs::last_write_time(port_file);
  auto services = [](pid_t host) {
    int web = 0, pty = 0;
    for (pid_t pid : tray_test::descendants_of(host)) {
      std::string cmd = tray_test::cmdline_of(pid);
      web += cmd.find("packages/web/server.js") != std::string::npos;
      pty += cmd.find("pty-server.mjs") != std::string::npos;
    }
    return std::make_pair(web, pty);
  };
  ASSERT_EQ(services(host_->pid()), std::make_pair(1, 1)) << host_log();
  const std::string log_before = host_log();

  // Hidden behind the tray, then started again, with a start-up
  // notification of its own that the first copy completes.
  x.request_close(*window);
  ASSERT_TRUE(wait_until([&] { return !x.is_viewable(*window); }, kStep));
  tray_test::X11 launcher(display_->name());
  launcher.watch_startup_messages();
  const char* second_id = "tarnwick-e2e-second";
  const auto started = tray_test::Clock::now();
  second_ = launch(TWK_EXE, "second.log", bus_->address(), {{"DESKTOP_STARTUP_ID", second_id}});
  ASSERT_TRUE(second_->wait_exit(10s)) << second_->output();
  const auto took = tray_test::Clock::now() - started;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_TRUE(WIFEXITED(second_->status()) && WEXITSTATUS(second_->status()) == 0)
      << "wait status " << second_->status() << "\n" << second_->output();
  EXPECT_EQ(second_->output().find("[TWK]"), std::string::npos) << second_->output();

  EXPECT_TRUE(wait_until([&] { return x.is_viewable(*window); }, kStep));
  EXPECT_TRUE(wait_until([&] { return x.has_focus(*window); }, kStep));
  EXPECT_TRUE(wait_until(
      [&] {
        for (const std::string& m : launcher.startup_messages())
          if (m.rfind("remove:", 0) == 0 && m.find(second_id) != std::string::npos) return true;
        return false;
      },
      kStep))
      << ::testing::PrintToString(launcher.startup_messages());
  EXPECT_FALSE(x.find_toplevel(second_->pid(), "Tarnwick"));
  EXPECT_EQ(services(host_->pid()), std::make_pair(1, 1));
  EXPECT_EQ(tray_test::read_file(port_file), port_text);
  EXPECT_EQ(fs::last_write_time(port_file), port_written);
  EXPECT_EQ(host_log().find("[TWK]", log_before.size()), std::string::npos)
      << "the first copy started nothing again\n" << host_log();
  EXPECT_TRUE(survivors(0ms).empty());

  // --- Quit, with the server's end of the last request left behind. ---
  const std::uint16_t port = port_in(port_file);
  ASSERT_TRUE(fetch_and_let_the_server_close(port));
  EXPECT_GT(time_waits_on(port), 0);
  Variant menu_path = tray_test::get_property(client_.get(), item, "/StatusNotifierItem",
                                              "org.kde.StatusNotifierItem", "Menu");
  ASSERT_TRUE(menu_path);
  const std::string menu = g_variant_get_string(menu_path.get(), nullptr);
  auto layout = tray_test::menu_layout(client_.get(), item, menu.c_str());
  ASSERT_TRUE(layout && layout->size() == 3u);
  tray_test::click_menu_item(client_.get(), item, menu.c_str(), (*layout)[2].id);
  ASSERT_TRUE(host_->wait_exit(kStep)) << host_log();
  EXPECT_FALSE(fs::exists(port_file)) << "quitting the first copy removes it";

  // --- Started again at once: the same port. ---
  ASSERT_GT(time_waits_on(port), 0) << "the leftover is still there";
  start_host(bus_->address());
  ASSERT_TRUE(watcher_->wait_for(2, kStartup)) << host_log();
  EXPECT_EQ(port_in(port_file), port) << host_log();
  EXPECT_NE(host_log().find("[TWK] Selected port: " + std::to_string(port) + "\n"),
            std::string::npos)
      << host_log();
}

// With no panel to show the tray, a closed window could never come back:
// it is minimised instead. Once a panel is there, close hides it again.
TEST_F(TrayEndToEnd, WithoutAPanelCloseMinimisesUntilOneAppears) {
  wm_ = std::make_unique<tray_test::WindowManager>(display_->name(), dir_);
  tray_test::X11 x(display_->name());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(wait_until([&] { return x.has_window_manager(); }, kStep)) << "no openbox";
  start_bus(/*with_watcher=*/false);
  start_host(bus_->address());
  std::optional<Window> window = shown_window(x, host_->pid());
  ASSERT_TRUE(window) << host_log();
  ASSERT_TRUE(wait_until([&] { return x.wm_state(*window) == tray_test::kNormalState; }, kStep));

  x.request_close(*window);
  EXPECT_TRUE(wait_until([&] { return x.wm_state(*window) == tray_test::kIconicState; }, kStep))
      << "state " << x.wm_state(*window).value_or(-1) << "\n" << host_log();
  EXPECT_FALSE(host_->poll_exit());

  // A panel comes: the item registers with it, and close withdraws.
  start_watcher();
  ASSERT_TRUE(watcher_->wait_for(1, kStep)) << host_log();
  const std::string item = watcher_->registrations()[0].service;
  std::string error;
  ASSERT_TRUE(tray_test::call(client_.get(), item, "/StatusNotifierItem",
                              "org.kde.StatusNotifierItem", "Activate",
                              g_variant_new("(ii)", 0, 0), &error))
      << error;
  ASSERT_TRUE(wait_until([&] { return x.wm_state(*window) == tray_test::kNormalState && x.is_viewable(*window); },
                         kStep));
  wait_until([] { return false; }, 300ms);  // the host has asked the watcher by now
  x.request_close(*window);
  EXPECT_TRUE(wait_until([&] { return !x.is_viewable(*window) && !x.wm_state(*window); }, kStep))
      << "state " << x.wm_state(*window).value_or(-1);
  EXPECT_FALSE(host_->poll_exit());
}

// A stop signal during the wait for a web server that never listens ends
// the wait at once and the program within a second, in order: no child
// left, no port file.
TEST_F(TrayEndToEnd, SigtermDuringTheWaitForTheWebServerEndsItAtOnce) {
  // A copy of the binary in a resource directory of the test's own, whose
  // web server never listens.
  const fs::path bundle = dir_ / "bundle";
  fs::create_directories(bundle / "server/packages/web");
  fs::copy_file(TWK_EXE, bundle / "tarnwick");
  fs::create_symlink(TWK_NODE, bundle / "node");
  std::ofstream(bundle / "server/packages/web/server.js") << "setInterval(() => {}, 1 << 30);\n";
  fs::copy_file(fs::path(TWK_SOURCE_DIR) / "server/pty-server.mjs", bundle / "server/pty-server.mjs");

  start_bus();
  host_ = launch((bundle / "tarnwick").string(), "host.log", bus_->address());
  ASSERT_TRUE(wait_until(
      [&] { return host_log().find("[TWK] Starting Next.js on port ") != std::string::npos; },
      kStartup))
      << host_log();
  wait_until([] { return false; }, 2s);
  ASSERT_FALSE(host_->poll_exit()) << host_log();
  std::vector<ProcessWatch> everyone;
  for (pid_t pid : tray_test::descendants_of(host_->pid())) everyone.emplace_back(pid);

  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  const auto signalled = tray_test::Clock::now();
  ASSERT_TRUE(host_->wait_exit(10s)) << host_log();
  const auto took = tray_test::Clock::now() - signalled;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms\n" << host_log();
  EXPECT_TRUE(WIFEXITED(host_->status()) && WEXITSTATUS(host_->status()) == 0)
      << "wait status " << host_->status() << "\n" << host_log();
  EXPECT_FALSE(fs::exists(home_ / ".twk" / "port")) << host_log();
  // The set-up ended with the wait: the PTY server (started beside the web
  // server) is never reported, and no window or tray came after it.
  EXPECT_EQ(host_log().find("PTY server started"), std::string::npos) << host_log();
  EXPECT_TRUE(watcher_->registrations().empty());
  // The web engine's helpers notice their parent is gone a moment later.
  wait_until([&] { return std::all_of(everyone.begin(), everyone.end(),
                                      [](const ProcessWatch& p) { return p.ended(); }); },
             5s);
  for (const ProcessWatch& p : everyone)
    EXPECT_TRUE(p.ended()) << p.pid() << " " << tray_test::cmdline_of(p.pid());
  const std::vector<std::string> left = survivors(5s);
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}
