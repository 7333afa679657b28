/*
 * Tests the tray module against a FakeApp: what build_tray registers, which tray clicks show the
 * window, and how menu ids are dispatched. A showing of the main window is seen in the fake
 * window's call log, and quitting is seen in the fake app's exit codes and in the port files that
 * HandleTrayMenuTest writes under a temporary HOME. That fixture swaps HOME for the whole process
 * in SetUp and puts it back in TearDown, so each of its tests sees only its own files.
 */
#include "src/tray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/host.h"
#include "tests/fixtures/fake_app.h"

namespace {

using shell_test::FakeApp;
using shell_test::kHostView;
using Kind = desk::TrayIconEvent::Kind;
using desk::ButtonState;
using desk::MouseButton;

// The call log that one showing of the main window leaves in the fake: "show", then "focus".
const std::vector<std::string> kShown = {"show", "focus"};

TEST(BuildTrayTest, RegistersTheIconMenuTooltipAndHandlers) {
  twk::Host host;
  FakeApp app{kHostView};
  // nullopt means the icon decoded and add_tray succeeded; otherwise this would be the first
  // failure's text.
  ASSERT_EQ(twk::build_tray(app, host), std::nullopt);
  ASSERT_EQ(app.trays.size(), 1u);
  const desk::TrayIcon& tray = app.trays[0];
  EXPECT_EQ(tray.tooltip, "Tarnwick");
  // A 44 by 44 icon at four bytes per pixel gives 44 * 44 * 4 = 7744 bytes of RGBA.
  EXPECT_EQ(tray.icon.width, 44u);
  EXPECT_EQ(tray.icon.height, 44u);
  EXPECT_EQ(tray.icon.rgba.size(), 44u * 44u * 4u);

  ASSERT_TRUE(tray.menu);
  const auto& items = tray.menu->items;
  // In order: "show", a separator, then "quit". The separator carries no id or text.
  ASSERT_EQ(items.size(), 3u);
  using K = desk::plugins::MenuKind;
  EXPECT_EQ(items[0]->menu_kind(), K::MenuItem);
  EXPECT_EQ(items[0]->id, "show");
  EXPECT_EQ(items[0]->text, "Ouvrir Tarnwick");
  EXPECT_EQ(items[1]->menu_kind(), K::Predefined);
  EXPECT_EQ(items[1]->predefined, desk::plugins::Predefined::Separator);
  EXPECT_EQ(items[2]->menu_kind(), K::MenuItem);
  EXPECT_EQ(items[2]->id, "quit");
  EXPECT_EQ(items[2]->text, "Quitter");
  EXPECT_TRUE(items[0]->enabled && items[2]->enabled);

  // The handlers are the host's own: the menu's items reach them through
  // the menu module as a page's would reach its callbacks.
  ASSERT_TRUE(items[0]->native_handler && tray.on_icon);
  // Activating the item goes native_handler, then build_tray's lambda, then handle_tray_menu with
  // id "show". The release click after it shows the window again, so the log holds two pairs.
  desk::plugins::activate(app, *items[0]);
  tray.on_icon(app, desk::TrayIconEvent{Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(app.main->calls, (std::vector<std::string>{"show", "focus", "show", "focus"}));
}

TEST(BuildTrayTest, ATrayTheShellCannotBuildIsTheError) {
  twk::Host host;
  FakeApp app{kHostView};
  // Makes the fake's add_tray fail with this text, which build_tray must return unchanged.
  app.add_tray_error = "no D-Bus session bus for the tray: gone";
  EXPECT_EQ(twk::build_tray(app, host), "no D-Bus session bus for the tray: gone");
}

TEST(HandleTrayClickTest, OnlyTheLeftButtonShowsTheWindow) {
  struct Case {
    desk::TrayIconEvent event;
    bool shows;
  };
  // Only Kind::Click with the left button shows the window, whether the button is down or up.
  // Other buttons and other kinds, including DoubleClick, do nothing.
  const Case cases[] = {
      {{Kind::Click, MouseButton::Left, ButtonState::Down}, true},
      {{Kind::Click, MouseButton::Left, ButtonState::Up}, true},
      {{Kind::Click, MouseButton::Right, ButtonState::Up}, false},
      {{Kind::Click, MouseButton::Middle, ButtonState::Down}, false},
      {{Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
      {{Kind::Enter, MouseButton::Left, ButtonState::Up}, false},
      {{Kind::Move, MouseButton::Left, ButtonState::Up}, false},
      {{Kind::Leave, MouseButton::Left, ButtonState::Up}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    FakeApp app{kHostView};
    twk::handle_tray_click(app, cases[i].event);
    // The index after << tells which case failed.
    EXPECT_EQ(app.main->calls, cases[i].shows ? kShown : std::vector<std::string>{}) << i;
  }
  // With no main window, a left click must still return without a crash. Nothing else is checked.
  FakeApp no_window{kHostView};
  no_window.main.reset();
  twk::handle_tray_click(no_window, {Kind::Click, MouseButton::Left, ButtonState::Up});
}

class HandleTrayMenuTest : public ::testing::Test {
 protected:
  // The directory name includes the process id, so runs in parallel processes get separate
  // directories. HOME points there so the services the Host stops find these files and not the
  // user's own.
  void SetUp() override {
    const char* home = std::getenv("HOME");
    if (home) saved_home_ = home;
    home_ = std::filesystem::temp_directory_path() /
            ("tray_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(home_ / ".twk");
    ::setenv("HOME", home_.c_str(), 1);
    // The tests check only that these files exist, not what they hold.
    std::ofstream(home_ / ".twk" / "port") << "3000";
    std::ofstream(home_ / ".twk" / "pty-port") << "3099";
  }
  void TearDown() override {
    // Puts HOME back as it was, or unsets it if it was unset before SetUp.
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
    std::filesystem::remove_all(home_);
  }
  // True while either file remains, so false after quit means both are gone.
  bool port_files_exist() const {
    return std::filesystem::exists(home_ / ".twk" / "port") ||
           std::filesystem::exists(home_ / ".twk" / "pty-port");
  }

  std::filesystem::path home_;
  std::optional<std::string> saved_home_;
};

TEST_F(HandleTrayMenuTest, ShowShowsAndOtherIdsDoNothing) {
  twk::Host host;
  // Each id differs from "show" or "quit" by case or a trailing space, or is a menu label.
  // Matching is exact on the id, so none of them shows the window, exits or stops services.
  for (const char* id : {"", "Quitter", "QUIT", "Ouvrir Tarnwick", "show "}) {
    FakeApp app{kHostView};
    twk::handle_tray_menu(host, app, desk::MenuEvent{id});
    EXPECT_TRUE(app.main->calls.empty()) << id;
    EXPECT_TRUE(app.exit_codes.empty()) << id;
  }
  // Still present, so no unknown id stopped the services.
  EXPECT_TRUE(port_files_exist());

  FakeApp app{kHostView};
  app.main->show();  // already visible: shown and focused again all the same
  app.main->calls.clear();
  twk::handle_tray_menu(host, app, desk::MenuEvent{"show"});
  EXPECT_EQ(app.main->calls, kShown);
  EXPECT_TRUE(app.exit_codes.empty());

  FakeApp no_window{kHostView};
  no_window.main.reset();
  // Shows on an app with no main window; the only check is that it returns.
  twk::handle_tray_menu(host, no_window, desk::MenuEvent{"show"});
}

TEST_F(HandleTrayMenuTest, QuitStopsBothServicesThenExitsWithZero) {
  twk::Host host;
  FakeApp app{kHostView};
  twk::handle_tray_menu(host, app, desk::MenuEvent{"quit"});
  // Exactly one exit, with code 0.
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});
  // Both files are gone, so stop_services ran before the exit.
  EXPECT_FALSE(port_files_exist());
  EXPECT_TRUE(app.main->calls.empty());
}

}  // namespace
