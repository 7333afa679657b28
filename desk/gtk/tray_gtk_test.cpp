// The application's own tray through the tray module's toolkit part: what
// a panel sees of it and what reaches its native handlers.
#include "desk/gtk/tray_gtk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desk/app.h"
#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/tray_dbus.h"

namespace {

using namespace std::chrono_literals;
using tray_test::Variant;

// The context the tray takes its id and title from.
desk::EmbeddedContext sample_context() {
  desk::EmbeddedContext context;
  context.configuration.product_name = "Sample";
  context.configuration.identifier = "org.example.sample";
  return context;
}

// The windows the tray's menus could go on: none.
class FakeShell final : public desk::gtk::Shell {
 public:
  explicit FakeShell(desk::App& app) : app_(app) {}
  desk::App& app() override { return app_; }
  GtkWindow* toplevel(std::string_view) override { return nullptr; }
  GtkBox* content(std::string_view) override { return nullptr; }
  WebKitWebView* web_view(std::string_view) override { return nullptr; }
  std::vector<std::string> window_labels() const override { return {}; }
  void on_window_created(std::function<void(const std::string&)>) override {}
  void on_close_requested(std::function<void(const std::string&)>) override {}
  void on_exit_requested(std::function<void(int)>) override {}

 private:
  desk::App& app_;
};

// The tray module's toolkit part, as the application has it.
struct Trays {
  explicit Trays(desk::App& app)
      : shell(app),
        trays(shell, std::make_shared<desk::gtk::PageMenus>(shell)) {}
  std::unique_ptr<desk::plugins::TrayView> show(desk::TrayIcon tray, std::string& error) {
    return trays.show_app_tray(std::move(tray), error);
  }
  FakeShell shell;
  desk::gtk::PageTrays trays;
};

// The tray serves its calls on this thread's main context; a blocking call
// from here would wait on itself, so calls run on a helper thread while
// this one keeps the context turning.
template <typename F>
auto pumping(F&& f) {
  auto result = std::async(std::launch::async, std::forward<F>(f));
  while (result.wait_for(1ms) != std::future_status::ready)
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  return result.get();
}

// Turns the main context until `done` holds or the deadline passes.
template <typename P>
bool pump_until(P&& done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class AppTrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("page_tray_test." + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    bus_ = new tray_test::PrivateBus(*dir_);
    ASSERT_TRUE(bus_->ok());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // The tray shares the process's session connection; it must not take
    // the test down when the private bus goes away at the end.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    g_object_unref(shared);
  }
  static void TearDownTestSuite() {
    delete bus_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    client_ = tray_test::connect_bus(bus_->address());
    ASSERT_TRUE(client_);
  }

  desk::TrayIcon sample_tray() {
    desk::TrayIcon tray;
    tray.icon.width = 2;
    tray.icon.height = 1;
    tray.icon.rgba = {0x10, 0x20, 0x30, 0x40, 0xff, 0xfe, 0xfd, 0x80};
    tray.tooltip = "Sample tip";
    auto on_menu = [this](desk::App& app, const std::string& id) {
      EXPECT_EQ(&app, &app_);
      menu_events_.push_back(id);
    };
    tray.menu = desk::plugins::native_menu({desk::plugins::native_item("open", "Open it", on_menu),
                                            desk::plugins::native_separator(),
                                            desk::plugins::native_item("leave", "Leave", on_menu)});
    tray.on_icon = [this](desk::App& app, const desk::TrayIconEvent& e) {
      EXPECT_EQ(&app, &app_);
      icon_events_.push_back(e);
    };
    return tray;
  }

  std::unique_ptr<desk::plugins::TrayView> make_tray() {
    std::string error;
    auto tray = trays_.show(sample_tray(), error);
    EXPECT_TRUE(tray) << error;
    return tray;
  }

  // The service name the item registered under, from the watcher.
  std::string registered_name(tray_test::Watcher& watcher, std::size_t count = 1) {
    if (!pump_until([&] { return watcher.registrations().size() >= count; })) return {};
    return watcher.registrations()[count - 1].service;
  }

  Variant property(const std::string& name, const char* prop) {
    return pumping([&] {
      return tray_test::get_property(client_.get(), name, "/StatusNotifierItem",
                                     "org.kde.StatusNotifierItem", prop);
    });
  }

  void call_item(const std::string& name, const char* method, GVariant* params) {
    g_variant_ref_sink(params);
    std::string error;
    Variant reply = pumping([&] {
      return tray_test::call(client_.get(), name, "/StatusNotifierItem",
                             "org.kde.StatusNotifierItem", method, params, &error);
    });
    g_variant_unref(params);
    ASSERT_TRUE(reply) << method << ": " << error;
  }

  static std::filesystem::path* dir_;
  static tray_test::PrivateBus* bus_;
  tray_test::Connection client_;
  shell_test::FakeApp app_{sample_context()};
  Trays trays_{app_};
  std::vector<std::string> menu_events_;
  std::vector<desk::TrayIconEvent> icon_events_;
};

std::filesystem::path* AppTrayTest::dir_ = nullptr;
tray_test::PrivateBus* AppTrayTest::bus_ = nullptr;

TEST_F(AppTrayTest, ExportsTheItemAndRegistersWithTheWatcher) {
  tray_test::Watcher watcher(bus_->address());
  ASSERT_TRUE(watcher.ok());
  auto tray = make_tray();
  std::string name = registered_name(watcher);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u)
      << name;

  struct Case {
    const char* property;
    const char* type;
    std::string text;  // the value printed in GVariant text form
  };
  const Case cases[] = {
      {"Category", "s", "'ApplicationStatus'"},
      {"Id", "s", "'org.example.sample'"},
      {"Title", "s", "'Sample'"},
      {"Status", "s", "'Active'"},
      {"IconName", "s", "''"},
      {"ItemIsMenu", "b", "false"},
      {"Menu", "o", "objectpath '/MenuBar'"},
      // ARGB in network byte order.
      {"IconPixmap", "a(iiay)", "[(2, 1, [byte 0x40, 0x10, 0x20, 0x30, 0x80, 0xff, 0xfe, 0xfd])]"},
      {"ToolTip", "(sa(iiay)ss)",
       "('', [(2, 1, [byte 0x40, 0x10, 0x20, 0x30, 0x80, 0xff, 0xfe, 0xfd])], 'Sample tip', '')"},
  };
  for (const Case& c : cases) {
    Variant value = property(name, c.property);
    ASSERT_TRUE(value) << c.property;
    EXPECT_STREQ(g_variant_get_type_string(value.get()), c.type) << c.property;
    gchar* text = g_variant_print(value.get(), TRUE);
    EXPECT_EQ(text, c.text) << c.property;
    g_free(text);
  }
}

TEST_F(AppTrayTest, MenuIsExportedInOrderAndClicksReachTheHandler) {
  tray_test::Watcher watcher(bus_->address());
  auto tray = make_tray();
  std::string name = registered_name(watcher);
  ASSERT_FALSE(name.empty());

  // The menu registers on the bus once the loop has turned.
  std::optional<std::vector<tray_test::MenuEntry>> layout;
  ASSERT_TRUE(pump_until([&] {
    layout = pumping([&] { return tray_test::menu_layout(client_.get(), name, "/MenuBar"); });
    return layout && layout->size() == 3;
  }));
  EXPECT_EQ((*layout)[0].label, "Open it");
  EXPECT_EQ((*layout)[0].type, "");
  EXPECT_EQ((*layout)[1].type, "separator");
  EXPECT_EQ((*layout)[2].label, "Leave");

  for (int index : {2, 1, 0}) {
    std::string error;
    bool sent = pumping([&] {
      return tray_test::click_menu_item(client_.get(), name, "/MenuBar", (*layout)[index].id,
                                        &error);
    });
    ASSERT_TRUE(sent) << error;
  }
  // The separator has no handler: two events, in the order clicked.
  ASSERT_TRUE(pump_until([&] { return menu_events_.size() >= 2; }));
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(menu_events_, (std::vector<std::string>{"leave", "open"}));
  EXPECT_TRUE(icon_events_.empty());
}

TEST_F(AppTrayTest, ActivateIsALeftClickPressThenRelease) {
  tray_test::Watcher watcher(bus_->address());
  auto tray = make_tray();
  std::string name = registered_name(watcher);
  ASSERT_FALSE(name.empty());

  call_item(name, "Activate", g_variant_new("(ii)", 10, 20));
  call_item(name, "Scroll", g_variant_new("(is)", 1, "vertical"));
  call_item(name, "SecondaryActivate", g_variant_new("(ii)", 10, 20));
  // No display here, so the pop-up has nothing to open on; either way it
  // is no icon event.
  call_item(name, "ContextMenu", g_variant_new("(ii)", 10, 20));

  using K = desk::TrayIconEvent::Kind;
  using B = desk::MouseButton;
  using S = desk::ButtonState;
  const std::vector<std::tuple<K, B, S>> expected = {
      {K::Click, B::Left, S::Down},
      {K::Click, B::Left, S::Up},
      {K::Click, B::Middle, S::Down},
      {K::Click, B::Middle, S::Up},
  };
  std::vector<std::tuple<K, B, S>> got;
  for (const auto& e : icon_events_) got.emplace_back(e.kind, e.button, e.state);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(menu_events_.empty());
}

TEST_F(AppTrayTest, RegistersAgainWheneverAWatcherAppears) {
  auto tray = make_tray();
  pump_until([] { return false; }, 100ms);
  std::string first;
  {
    tray_test::Watcher watcher(bus_->address());
    ASSERT_TRUE(watcher.ok());
    first = registered_name(watcher);
    ASSERT_FALSE(first.empty());
  }
  // The panel restarts: a new watcher knows nothing of the item.
  pump_until([] { return false; }, 100ms);
  tray_test::Watcher again(bus_->address());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(registered_name(again), first);
}

// Whether a host shows the tray: false until a watcher with a registered
// host is there, then each change, and false again when the watcher goes.
TEST_F(AppTrayTest, SaysWhenAHostShowsItAndWhenNoneDoes) {
  std::vector<bool> shown;
  desk::TrayIcon icon = sample_tray();
  icon.on_shown = [&](desk::App& app, bool now) {
    EXPECT_EQ(&app, &app_);
    shown.push_back(now);
  };
  std::string error;
  auto tray = trays_.show(std::move(icon), error);
  ASSERT_TRUE(tray) << error;
  {
    tray_test::Watcher watcher(bus_->address(), /*host=*/false);
    ASSERT_FALSE(registered_name(watcher).empty());
    pump_until([] { return false; }, 200ms);
    EXPECT_TRUE(shown.empty()) << "a watcher without a host shows nothing";

    watcher.set_host(true);
    EXPECT_TRUE(pump_until([&] { return shown == std::vector<bool>{true}; }));
    watcher.set_host(false);
    EXPECT_TRUE(pump_until([&] { return shown == (std::vector<bool>{true, false}); }));
    watcher.set_host(true);
    EXPECT_TRUE(pump_until([&] { return shown == (std::vector<bool>{true, false, true}); }));
  }
  EXPECT_TRUE(pump_until([&] { return shown == (std::vector<bool>{true, false, true, false}); }))
      << "the watcher went";
  // One that comes with its host already there.
  tray_test::Watcher again(bus_->address());
  EXPECT_TRUE(pump_until([&] { return shown.size() == 5u && shown.back(); }));
}

TEST_F(AppTrayTest, DestroyingTheTrayTakesItOffTheBus) {
  tray_test::Watcher watcher(bus_->address());
  auto tray = make_tray();
  std::string name = registered_name(watcher);
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(property(name, "Status"));
  tray.reset();
  EXPECT_TRUE(pump_until([&] {
    Variant reply = pumping([&] {
      return tray_test::call(client_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner",
                             g_variant_new("(s)", name.c_str()));
    });
    gboolean has = TRUE;
    if (reply) g_variant_get(reply.get(), "(b)", &has);
    return !has;
  }));
  EXPECT_TRUE(menu_events_.empty());
}

TEST(AppTrayNoBusTest, CreateFailsWithAReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Run in a child of its own: the process's session connection is made
  // once, and here it must never succeed.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/twk-no-bus", 1);
        shell_test::FakeApp app;
        Trays trays(app);
        std::string error;
        auto tray = trays.show(desk::TrayIcon{}, error);
        std::fprintf(stderr, "error=[%s]\n", error.c_str());
        std::_Exit(tray ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "error=\\[no D-Bus session bus for the tray: .+\\]");
}

}  // namespace
