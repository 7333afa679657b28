// Making and closing a page's objects again and again leaks neither memory
// nor D-Bus objects: 10,000 cycles of an image, a menu with items and a
// tray with both, through the modules' own commands in a running
// application on a private session bus.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "desk/gtk/shell.h"
#include "tests/fixtures/module_calls.h"
#include "tests/fixtures/shell_app_support.h"
#include "tests/fixtures/tray_dbus.h"
#include "tests/fixtures/tray_host.h"

namespace {

using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory in quarantine, so resident memory says
// nothing there: a shorter run checks the bus alone.
constexpr int kCycles = 300;
constexpr bool kMeasure = false;
#else
constexpr int kCycles = 10000;
constexpr bool kMeasure = true;
#endif
constexpr int kWarmUp = 200;

// Resident memory in bytes, after handing freed memory back to the system
// so that what is left is what is still held.
long resident() {
  malloc_trim(0);
  std::ifstream in("/proc/self/statm");
  long size = 0, pages = 0;
  in >> size >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

struct Modules {
  std::map<std::string, desk::Plugin> by_name;
  shell_test::Reply run(desk::App& app, const std::string& module, const std::string& command,
                        json args) {
    return shell_test::run(by_name.at(module), app, command, std::move(args));
  }
};

// One cycle: make everything, then close it all. False when any call failed.
bool cycle(Modules& m, desk::App& app, std::string& failure) {
  auto check = [&](const shell_test::Reply& r, const char* what) {
    if (!r.ok) failure = std::string(what) + ": " + r.value.dump();
    return r.ok;
  };
  auto image = m.run(app, "image", "new",
                     {{"rgba", json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
                      {"width", 2},
                      {"height", 2}});
  if (!check(image, "image")) return false;
  std::vector<json> rids{image.value};
  json items = json::array();
  for (const char* kind : {"MenuItem", "Check", "MenuItem"}) {
    auto item = m.run(app, "menu", "new",
                      {{"kind", kind}, {"options", {{"text", "An item"}, {"accelerator", "Ctrl+K"}}}});
    if (!check(item, "item")) return false;
    items.push_back(json::array({item.value[0], kind}));
    rids.push_back(item.value[0]);
  }
  auto menu = m.run(app, "menu", "new", {{"kind", "Menu"}, {"options", {{"items", items}}}});
  if (!check(menu, "menu")) return false;
  rids.push_back(menu.value[0]);
  auto tray = m.run(app, "tray", "new",
                    {{"options", {{"icon", image.value}, {"menu", menu.value[0]}, {"tooltip", "t"}}}});
  if (!check(tray, "tray")) return false;
  rids.push_back(tray.value[0]);
  for (auto it = rids.rbegin(); it != rids.rend(); ++it)
    if (!check(m.run(app, "resources", "close", {{"rid", *it}}), "close")) return false;
  return true;
}

// The page trays' objects still exported under the items' path, and the
// names they own, as another client on the bus sees them.
std::pair<std::string, std::vector<std::string>> leftovers(GDBusConnection* client,
                                                           const std::string& app_name) {
  std::string xml;
  if (auto reply = tray_test::call(client, app_name, "/StatusNotifierItem",
                                   "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                   &xml)) {
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    xml = text;
  }
  std::vector<std::string> names;
  if (auto reply = tray_test::call(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ListNames", nullptr)) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name))
      if (std::string_view(name).find("-page") != std::string_view::npos) names.push_back(name);
    g_variant_iter_free(iter);
  }
  return {xml, names};
}

TEST(PageResourcesMemory, TenThousandCyclesLeaveNothingBehind) {
  std::filesystem::path dir = shell_test::private_home() / "bus";
  std::filesystem::create_directories(dir);
  tray_test::PrivateBus bus(dir);
  ASSERT_TRUE(bus.ok());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  tray_test::Connection client = tray_test::connect_bus(bus.address());
  ASSERT_TRUE(client);

  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.memory-test";
  context.configuration.app.windows.push_back(shell_test::blank_window());
  Modules modules;
  int done = 0;
  long before = 0, after = 0;
  std::string failure, app_name;
  bool failed = false;
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  std::pair<std::string, std::vector<std::string>> left;
  std::atomic<bool> looked{false};
  std::thread looker;
  tray_test::Connection shared_bus;

  desk::Builder builder;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    auto* shell = dynamic_cast<desk::gtk::Shell*>(&app);
    if (!shell) return "not a GTK application";
    for (desk::Plugin& p : desk::gtk::core_modules(*shell)) modules.by_name.emplace(p.name, std::move(p));
    GError* raw = nullptr;
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (!shared) return "no session bus";
    // Held to the end, so that the name asked about below is the one the
    // trays were exported under.
    shared_bus.reset(shared);
    app_name = g_dbus_connection_get_unique_name(shared);
    // A batch of cycles per turn of the loop, so that the bus traffic of
    // each batch is done before the next.
    exit_when = std::make_unique<shell_test::ExitWhen>(
        app,
        [&] {
          if (failed) return true;
          for (int i = 0; i < 50 && done < kCycles; ++i, ++done) {
            if (done == kWarmUp) before = resident();
            if (!cycle(modules, app, failure)) {
              failed = true;
              return true;
            }
          }
          if (done < kCycles) return false;
          if (!looker.joinable()) {
            after = resident();
            // Asked from another thread: the answers come from this loop.
            // The menus' exporter lets go of its objects at its next idle
            // turn, so a moment is allowed for that.
            looker = std::thread([&] {
              tray_test::wait_until(
                  [&] {
                    left = leftovers(client.get(), app_name);
                    return left.first.find("<node name=") == std::string::npos &&
                           left.second.empty();
                  },
                  std::chrono::seconds(5), std::chrono::milliseconds(50));
              looked = true;
            });
          }
          return looked.load();
        },
        std::chrono::minutes(9));
    return std::nullopt;
  });
  std::string error;
  std::unique_ptr<desk::App> app = builder.build(std::move(context), error);
  ASSERT_TRUE(app) << error;

  int code = app->run([](desk::App&, desk::RunEvent) {});
  if (looker.joinable()) looker.join();
  exit_when.reset();
  modules.by_name.clear();
  app.reset();
  ASSERT_FALSE(failed) << failure;
  ASSERT_EQ(code, 0) << "timed out after " << done << " cycles";
  EXPECT_EQ(done, kCycles);
  ASSERT_TRUE(looked);
  ASSERT_NE(left.first.find("<node"), std::string::npos) << "no introspection data from " << app_name << ": " << left.first;
  EXPECT_EQ(left.first.find("<node name="), std::string::npos) << left.first;
  EXPECT_TRUE(left.second.empty()) << left.second.front();
  if (kMeasure) {
    std::printf("resident memory: %ld KiB after %d cycles, %ld KiB after %d\n", before / 1024,
                kWarmUp, after / 1024, kCycles);
    EXPECT_LT(after - before, 5l * 1024 * 1024);
  }
}

}  // namespace
