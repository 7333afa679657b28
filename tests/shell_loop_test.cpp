// The run loop of the desk application in-process: how it ends, what its
// callback sees, the set-up hook's failure, and close requests.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "desk/app.h"
#include "tests/fixtures/shell_app_support.h"

namespace {

using desk::RunEvent;

// Gives each test its own home directory and a context holding one blank window, which the tests
// look up by the label "main".
desk::EmbeddedContext one_window_context() {
  shell_test::private_home();
  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.shell-loop-test";
  context.configuration.app.windows.push_back(shell_test::blank_window());
  return context;
}

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that returns a
// value, so each caller follows with its own ASSERT_TRUE on the result.
std::unique_ptr<desk::App> build(desk::Builder& builder, desk::EmbeddedContext context) {
  std::string error;
  std::unique_ptr<desk::App> app = builder.build(std::move(context), error);
  EXPECT_TRUE(app) << error;
  return app;
}

// Sends a close request to the toplevel with this title, as the window
// manager's close button does.
bool request_close(const char* title) {
  // Closes every toplevel whose title matches, not just the first, and reports whether at least
  // one matched; only the list is freed, not the windows in it.
  bool sent = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    GtkWindow* window = GTK_WINDOW(it->data);
    if (g_strcmp0(gtk_window_get_title(window), title) == 0) {
      gtk_window_close(window);
      sent = true;
    }
  }
  g_list_free(toplevels);
  return sent;
}

// The parameter is a signal number, so each of SIGTERM, SIGINT and SIGHUP gets a run of its own.
class SignalEndsLoop : public testing::TestWithParam<int> {};

TEST_P(SignalEndsLoop, ThroughTheExitEventSeenOnce) {
  desk::Builder builder;
  bool window_at_setup = false;
  // Records whether the configured window already exists by the time the set-up hook runs.
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    window_at_setup = app.window("main") != nullptr;
    return std::nullopt;
  });
  auto app = build(builder, one_window_context());
  ASSERT_TRUE(app);

  std::vector<RunEvent> events;
  int signal = GetParam();
  // The expected events and code 0 show that a signal ends the loop the same way exit(0) does: one
  // ExitRequested, then Exit.
  int code = app->run([&](desk::App&, RunEvent event) {
    events.push_back(event);
    // Raised while the loop runs; the process must survive it.
    if (event == RunEvent::Ready) std::raise(signal);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(window_at_setup);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested,
                                           RunEvent::Exit}));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEndsLoop, testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST(ShellLoop, ExitCodeAndSecondExitIgnored) {
  desk::Builder builder;
  auto app = build(builder, one_window_context());
  ASSERT_TRUE(app);
  std::vector<RunEvent> events;
  // Only the first exit counts: the code is 7, not 3, and the events hold a single ExitRequested.
  int code = app->run([&](desk::App& a, RunEvent event) {
    events.push_back(event);
    if (event == RunEvent::Ready) {
      a.exit(7);
      a.exit(3);
    }
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested,
                                           RunEvent::Exit}));
}

TEST(ShellLoop, SetupHookErrorEndsWithItsText) {
  desk::Builder builder;
  int setup_runs = 0;
  // Returning a string from the hook is a failure: run returns 1, the run callback sees no event,
  // and the text reaches stderr behind the prefix checked below.
  builder.setup([&](desk::App&) -> std::optional<std::string> {
    ++setup_runs;
    return std::string("the tray could not be built");
  });
  auto app = build(builder, one_window_context());
  ASSERT_TRUE(app);
  std::vector<RunEvent> events;
  // Capture has to start before run and be collected right after it, so that it holds exactly what
  // the run wrote.
  testing::internal::CaptureStderr();
  int code = app->run([&](desk::App&, RunEvent event) { events.push_back(event); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(setup_runs, 1);
  EXPECT_TRUE(events.empty());
  EXPECT_NE(err.find("Failed to setup app: error encountered during setup hook: the tray could "
                     "not be built\n"),
            std::string::npos)
      << err;
}

TEST(ShellLoop, WindowThatCannotBeCreatedEndsBeforeSetup) {
  desk::EmbeddedContext context = one_window_context();
  // Adds a second entry that reuses the label "main", so creating the windows fails before the
  // set-up hook can run.
  context.configuration.app.windows.push_back(shell_test::blank_window("main"));
  desk::Builder builder;
  bool setup_ran = false;
  builder.setup([&](desk::App&) -> std::optional<std::string> {
    setup_ran = true;
    return std::nullopt;
  });
  auto app = build(builder, std::move(context));
  ASSERT_TRUE(app);
  testing::internal::CaptureStderr();
  int code = app->run([](desk::App&, RunEvent) {});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(setup_ran);
  // rfind with position 0 checks that the message begins at the very start of stderr.
  EXPECT_EQ(err.rfind("Failed to setup app: ", 0), 0u) << err;
}

TEST(ShellLoop, CloseRequestGoesToTheHookWhichMayCancelIt) {
  desk::EmbeddedContext context = one_window_context();
  desk::WindowEntry second = shell_test::blank_window("second");
  // The titles differ because request_close finds windows by title, not by label.
  context.configuration.app.windows[0].title = "keep me";
  second.title = "let me go";
  context.configuration.app.windows.push_back(second);

  desk::Builder builder;
  std::vector<std::string> close_requests;
  // Only main's close is cancelled, and main is hidden instead, so main stays open while second
  // closes and then no longer appears in app.window.
  builder.on_window_event([&](desk::Window& window, desk::WindowEvent& event) {
    if (event.kind != desk::WindowEvent::Kind::CloseRequested) return;
    close_requests.push_back(window.label());
    if (window.label() == "main") {
      window.hide();
      event.prevent_close();
    }
  });
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    app.window("main")->show();
    app.window("second")->show();
    EXPECT_TRUE(request_close("keep me"));
    EXPECT_TRUE(request_close("let me go"));
    // Checking right after request_close would not prove the closes were handled, so ExitWhen ends
    // the app only once both requests reached the hook and second is gone.
    exit_when = std::make_unique<shell_test::ExitWhen>(
        app, [&] { return close_requests.size() == 2 && !app.window("second"); });
    return std::nullopt;
  });
  auto app = build(builder, std::move(context));
  ASSERT_TRUE(app);
  bool main_kept = false, main_visible = true;
  // Reads main's state at ExitRequested, while the app can still look the window up.
  int code = app->run([&](desk::App& a, RunEvent event) {
    if (event != RunEvent::ExitRequested) return;
    desk::Window* main = a.window("main");
    main_kept = main != nullptr;
    main_visible = main && main->is_visible();
  });
  // Drops the watcher before the checks below, since it holds a reference to the app and to the
  // captured locals.
  exit_when.reset();
  EXPECT_EQ(code, 0) << "the close requests did not arrive";
  // Sorted so that the check does not depend on the order in which the hook saw the two requests.
  std::sort(close_requests.begin(), close_requests.end());
  EXPECT_EQ(close_requests, (std::vector<std::string>{"main", "second"}));
  EXPECT_TRUE(main_kept);
  EXPECT_FALSE(main_visible);
}

TEST(ShellLoop, WindowOperations) {
  desk::Builder builder;
  std::string url_at_setup, url_after;
  bool visible_at_setup = true, visible_after_show = false, visible_after_hide = true;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    desk::Window* window = app.window("main");
    EXPECT_EQ(app.window("other"), nullptr);
    url_at_setup = window->url();
    visible_at_setup = window->is_visible();
    // Navigation, show, focus and hide each return true on success, and the URL and visibility are
    // read back after each step.
    EXPECT_TRUE(window->navigate("about:blank#moved"));
    EXPECT_TRUE(window->show());
    visible_after_show = window->is_visible();
    EXPECT_TRUE(window->focus());
    url_after = window->url();
    EXPECT_TRUE(window->hide());
    visible_after_hide = window->is_visible();
    // Calling exit from the set-up hook ends the run with code 0, so this test needs no ExitWhen.
    app.exit(0);
    return std::nullopt;
  });
  auto app = build(builder, one_window_context());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->run([](desk::App&, RunEvent) {}), 0);
  EXPECT_EQ(url_at_setup, "about:blank");
  EXPECT_FALSE(visible_at_setup);
  EXPECT_TRUE(visible_after_show);
  EXPECT_EQ(url_after, "about:blank#moved");
  EXPECT_FALSE(visible_after_hide);
}

}  // namespace
