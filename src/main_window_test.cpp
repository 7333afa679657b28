/*
 * Drives the main window functions against a fake application whose windows record each call in
 * order. open_main_window must navigate to the loopback port and show the window without focusing
 * it; a failed navigation is tolerated, a missing window or a failed show is not. show_main_window
 * calls show and then focus even when both fail. handle_window_event is checked through the
 * on_shown callback that build_tray registers for the host, across every sequence of tray reports.
 */
#include "src/main_window.h"

#include <gtest/gtest.h>

#include "src/host.h"
#include "src/tray.h"
#include "tests/fixtures/fake_app.h"

namespace {

using shell_test::FakeApp;
using shell_test::kHostView;
using shell_test::FakeWindow;
using Calls = std::vector<std::string>;

TEST(OpenMainWindowTest, PointsMainAtTheLocalPortAndShowsItWithoutFocus) {
  FakeApp app{kHostView};
  EXPECT_EQ(twk::open_main_window(app, 3042), std::nullopt);
  EXPECT_EQ(app.main->calls, (Calls{"navigate http://127.0.0.1:3042/", "show"}));
}

TEST(OpenMainWindowTest, FailuresOfTheWindow) {
  {
    FakeApp app{kHostView};
    // With no window labelled main, an error text comes back.
    app.main.reset();
    EXPECT_TRUE(twk::open_main_window(app, 3000).has_value());
  }
  {
    FakeApp app{kHostView};
    app.main->show_ok = false;
    EXPECT_TRUE(twk::open_main_window(app, 3000).has_value());
  }
  {
    // A navigation that fails leaves the window where it was; it is shown.
    FakeApp app{kHostView};
    app.main->navigate_ok = false;
    EXPECT_EQ(twk::open_main_window(app, 3000), std::nullopt);
    EXPECT_EQ(app.main->calls, (Calls{"navigate http://127.0.0.1:3000/", "show"}));
  }
}

TEST(ShowMainWindowTest, ShowsThenFocusesIgnoringFailures) {
  FakeApp app{kHostView};
  app.main->show_ok = false;
  app.main->focus_ok = false;
  twk::show_main_window(app);
  EXPECT_EQ(app.main->calls, (Calls{"show", "focus"}));
  // find_main_window returns the fake's own window object.
  EXPECT_EQ(twk::find_main_window(app), &*app.main);

  FakeApp none{kHostView};
  none.main.reset();
  EXPECT_EQ(twk::find_main_window(none), nullptr);
  // With no main window, show_main_window only has to return.
  twk::show_main_window(none);
}

// The tray tells the host whether a panel shows it; a close request hides
// the window only then, and minimises it otherwise. Whatever the label.
TEST(HandleWindowEventTest, CloseRequestsAreCancelledHiddenWithAShownTrayElseMinimised) {
  twk::Host host;
  using K = desk::WindowEvent::Kind;
  FakeApp app{kHostView};
  ASSERT_EQ(twk::build_tray(app, host), std::nullopt);
  // Calling this reports, as a panel would, whether the tray is shown.
  auto& shown = app.trays.at(0).on_shown;
  ASSERT_TRUE(shown);
  struct Case {
    const char* name;
    std::vector<bool> changes;  // what the tray reported, in order
    const char* expected;
  };
  const Case cases[] = {
      {"no panel yet", {}, "minimize"},
      {"a panel shows the tray", {true}, "hide"},
      {"the panel went", {true, false}, "minimize"},
      {"a panel came later", {true, false, true}, "hide"},
  };
  for (const Case& c : cases) {
    // Reports are applied in order, so only the last one decides between hide and minimise.
    for (bool change : c.changes) shown(app, change);
    for (const char* label : {"main", "other", ""}) {
      FakeWindow window(label);
      window.show();
      // Clearing leaves in calls only what the handler does.
      window.calls.clear();
      desk::WindowEvent close{K::CloseRequested};
      twk::handle_window_event(host, window, close);
      EXPECT_TRUE(close.close_prevented) << c.name << " " << label;
      EXPECT_EQ(window.calls, Calls{c.expected}) << c.name << " " << label;
    }
    // Resetting to not shown lets the next case start from no panel.
    shown(app, false);
  }
  // Any kind other than CloseRequested returns at once, with no window call and no prevented
  // close.
  for (K kind : {K::Focused, K::Resized, K::Moved, K::Destroyed}) {
    FakeWindow window("main");
    desk::WindowEvent event{kind};
    twk::handle_window_event(host, window, event);
    EXPECT_FALSE(event.close_prevented);
    EXPECT_TRUE(window.calls.empty());
  }
}

}  // namespace
