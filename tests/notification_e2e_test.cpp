// The notification plug-in against a notification service of the test's
// own on the test's session bus: the page in `main` shows notifications
// through the real bridge, a click on an action (made through the service,
// as a user would) reaches the page's handler, and what the page lists and
// cancels matches what the service saw.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "desk/gtk/plugins.h"
#include "src/context/context.h"
#include "tests/fixtures/page_run.h"
#include "tests/fixtures/programs.h"

// Passed to posix_spawn so the service inherits the test's environment, including its session bus
// address.
extern char** environ;

namespace {

using nlohmann::json;

// The service, started for one test and ended with it.
class Service {
 public:
  // The child's stdout is the pipe's write end. The service counts as ready only once it has
  // written the 5 bytes "ready". On any failure, ready_ stays false.
  Service() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string script = std::string(TWK_SOURCE_DIR) + "/tests/fixtures/notification_service.py";
    // Debian's own Python, which has the GObject bindings.
    std::string python = test_programs::require("/usr/bin/python3");
    char* argv[] = {python.data(), script.data(), nullptr};
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end is closed first. Otherwise, if the child exited without
    // writing, read would block instead of seeing end of file.
    close(fds[1]);
    char buffer[16] = {};
    // A short read or different bytes leave ready_ false.
    ready_ = pid_ > 0 && read(fds[0], buffer, 5) == 5 && std::string(buffer, 5) == "ready";
    close(fds[0]);
  }
  // SIGTERM is sent, then waitpid reaps the child so no zombie is left behind.
  ~Service() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

  // A synchronous call on the service's own test interface under the standard notifications name,
  // with a 5000 ms timeout. It returns nullptr if the bus or the call fails; the error itself is
  // dropped. The caller owns the reply, and the reference taken on the bus connection is given
  // back.
  static GVariant* call(const char* method, GVariant* params, const char* reply_type) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.twk.TestNotifications", method, params,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    g_clear_error(&error);
    g_object_unref(bus);
    return reply;
  }
  // The service reports what it was sent as one JSON string. A failed call gives a null json.
  static json seen() {
    GVariant* reply = call("Seen", nullptr, "(s)");
    if (!reply) return nullptr;
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    json value = json::parse(text);
    g_variant_unref(reply);
    return value;
  }
  // Stands in for a user clicking the action `key` on notification `id`, using the service's id.
  static void invoke(std::uint32_t id, const char* key) {
    if (GVariant* reply = call("Invoke", g_variant_new("(us)", id, key), nullptr))
      g_variant_unref(reply);
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Permission queries first, then channels (quiet is made and deleted again), an action type and
// the action listener. Then notification 5, a batch of 6 and 7, and two calls expected to fail.
// The POST to /progress lets the test click; the page then awaits the click, cancels 5, removes 6
// and POSTs everything to /result.
const char* const kPage = R"html(<!doctype html><html><body><script>
CALL_HELPER
(async () => {
  const r = {};
  const n = (command, args) => call('plugin:notification|' + command, args);
  r.granted = await n('is_permission_granted');
  r.state = await n('permission_state');
  r.request = await n('request_permission');
  r.check = await n('check_permissions');
  r.channel = await n('create_channel', { id: 'alerts', name: 'Alerts', importance: 4 });
  await n('create_channel', { id: 'quiet', name: 'Quiet', importance: 1 });
  await n('delete_channel', { id: 'quiet' });
  r.channels = await n('list_channels');
  r.types = await n('register_action_types',
                    { types: [{ id: 'backup', actions: [{ id: 'open', title: 'Open the log' }] }] });
  const clicked = new Promise((resolve) => {
    const handler = __TWK_INTERNALS__.callback((v) => resolve(v));
    n('register_listener', { event: 'actionPerformed', handler }).then((v) => { r.listener = v; });
  });
  r.notify = await n('notify', { options: { id: 5, title: 'Backup finished', body: 'All servers <b>saved</b>',
                                            channelId: 'alerts', actionTypeId: 'backup' } });
  r.batch = await n('batch', { notifications: [{ id: 6, title: 'A' },
                                               { id: 7, title: 'B', icon: 'dialog-information' }] });
  r.scheduled = await n('notify', { options: { title: 'Later', schedule: { at: { date: '2030-01-01' } } } });
  r.unknown_channel = await n('notify', { options: { title: 'x', channelId: 'none' } });
  r.pending = await n('get_pending');
  r.active_before = await n('get_active');
  await fetch('/progress', { method: 'POST', body: 'shown' });
  r.clicked = await clicked;
  r.cancel = await n('cancel', { notifications: [5] });
  r.remove = await n('remove_active', { notifications: [{ id: 6 }] });
  r.active_after = await n('get_active');
  await fetch('/result', { method: 'POST', body: JSON.stringify(r) });
})();
</script></body></html>)html";

TEST(NotificationE2e, ShownClickedListedAndCancelledAsTheServiceSaw) {
  Service service;
  ASSERT_TRUE(service.ready()) << "the test's notification service did not start";
  desk::Builder builder;
  builder.plugin(desk::gtk::notification_plugin());
  // The service's ids need not match the page's, so the notification to click is found by its
  // summary in Seen. Only /progress is answered here; other paths return false.
  shell_test::PageRun run = shell_test::run_page(
      builder, twk::build_app_context(twk::embedded_assets()), kPage, {},
      std::chrono::seconds(60), [](const shell_test::HttpRequest& request) {
        if (request.path != "/progress") return false;
        // A click on the action of the one titled "Backup finished".
        for (const json& n : Service::seen())
          if (n["summary"] == "Backup finished") Service::invoke(n["id"].get<std::uint32_t>(), "open");
        return true;
      });
  ASSERT_EQ(run.code, 0) << "the page did not report back in time";
  const json& r = run.result;
  auto ok = [](const json& v) { return json{{"ok", true}, {"value", v}}; };
  EXPECT_EQ(r["granted"], ok(true));
  EXPECT_EQ(r["state"], ok("granted"));
  EXPECT_EQ(r["request"], ok("granted"));
  EXPECT_EQ(r["check"], ok("granted"));
  EXPECT_EQ(r["channels"], ok(json::array({{{"id", "alerts"}, {"name", "Alerts"}, {"importance", 4}}})));
  EXPECT_EQ(r["notify"], ok(nullptr));
  EXPECT_EQ(r["batch"], ok(nullptr));
  EXPECT_EQ(r["scheduled"]["value"], "scheduled notifications are not supported on this platform");
  EXPECT_EQ(r["unknown_channel"]["ok"], false);
  EXPECT_EQ(r["pending"], ok(json::array()));
  // Notifications 5, 6 and 7 are all active before the click.
  EXPECT_EQ(r["active_before"]["value"].size(), 3u) << r["active_before"];
  EXPECT_EQ(r["clicked"]["id"], 5);
  EXPECT_EQ(r["clicked"]["actionId"], "open");
  EXPECT_EQ(r["clicked"]["notification"]["title"], "Backup finished");
  // Only 7 is left after 5 was cancelled and 6 removed.
  EXPECT_EQ(r["active_after"],
            ok(json::array({{{"id", 7}, {"title", "B"}, {"body", ""}}})));

  // The service lists notifications in the order it was sent them.
  json seen = Service::seen();
  ASSERT_EQ(seen.size(), 3u) << seen;
  EXPECT_EQ(seen[0]["summary"], "Backup finished");
  EXPECT_EQ(seen[0]["body"], "All servers <b>saved</b>");
  EXPECT_EQ(seen[0]["app"], "Tarnwick");
  // Actions arrive as a flat list of key and title, as the notification protocol sends them.
  EXPECT_EQ(seen[0]["actions"], json::array({"open", "Open the log"}));
  // The 'alerts' channel's importance of 4 shows up as urgency 2.
  EXPECT_EQ(seen[0]["urgency"], 2);
  EXPECT_EQ(seen[0]["closed"], true) << "cancel closed it";
  EXPECT_EQ(seen[1]["summary"], "A");
  EXPECT_EQ(seen[1]["closed"], true) << "remove_active closed it";
  EXPECT_EQ(seen[2]["summary"], "B");
  EXPECT_EQ(seen[2]["closed"], false);

  // Each is tied to the installed desktop entry; one without an icon of the
  // page's shows the icon that entry names.
  const std::filesystem::path entry = std::string(TWK_SOURCE_DIR) + "/resources/tarnwick.desktop";
  // The icon the desktop entry names is read from its Icon= line.
  std::ifstream entry_file(entry);
  std::string line, entry_icon;
  while (std::getline(entry_file, line))
    if (line.starts_with("Icon=")) entry_icon = line.substr(5);
  ASSERT_FALSE(entry_icon.empty());
  // The hint carries the entry's file name without the .desktop suffix.
  for (const json& n : seen) EXPECT_EQ(n["desktop_entry"], entry.stem().string()) << n;
  // Notification 5 set no icon, so it shows the entry's icon. B keeps its own.
  EXPECT_EQ(seen[0]["icon"], entry_icon);
  EXPECT_EQ(seen[2]["icon"], "dialog-information");
}

}  // namespace
