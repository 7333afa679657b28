// The set-up hook's steps and the run-event callback, on an application
// that records what is asked of it. setup_app scans the web server's port
// range: TWK_USES_PORT_RANGE.
#include "src/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fixtures/services_support.h"
#include "tests/fixtures/fake_app.h"

namespace twk {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;
using shell_test::FakeApp;
using shell_test::kHostView;

class AppTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  testing::ScopedEnv env_{"HOME", home_.path().string()};
  Host host_;  // last: gone before HOME is put back
};

// The fake's resource directory holds nothing, so neither service starts.
TEST_F(AppTest, SetupRunsPortServicesWindowThenTray) {
  FakeApp app{kHostView};
  testing::StderrCapture capture;
  EXPECT_EQ(setup_app(host_, app), std::nullopt);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string prefix = "[TWK] Selected port: ";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  const std::string port = lines[0].substr(prefix.size());
  EXPECT_THAT(port, ::testing::MatchesRegex("[1-9][0-9]*"));
  EXPECT_EQ(lines[1], "[TWK] bundled node binary not found");
  EXPECT_EQ(lines[2], "[TWK] bundled node binary not found, PTY server not started");

  // Pointed at the selected port although nothing was published, shown
  // without the focus, and the tray comes last.
  EXPECT_EQ(app.main->calls, (Calls{"navigate http://127.0.0.1:" + port + "/", "show"}));
  ASSERT_EQ(app.trays.size(), 1u);
  EXPECT_EQ(app.trays[0].tooltip, "Tarnwick");
  EXPECT_TRUE(app.exit_codes.empty());
}

TEST_F(AppTest, SetupFailures) {
  {
    // The tray's error is the hook's, after the window was shown.
    FakeApp app{kHostView};
    app.add_tray_error = "no D-Bus session bus for the tray: gone";
    testing::StderrCapture quiet;
    EXPECT_EQ(setup_app(host_, app), "no D-Bus session bus for the tray: gone");
    EXPECT_EQ(app.main->calls.back(), "show");
  }
  {
    // Without the main window start-up fails before the tray.
    FakeApp app{kHostView};
    app.main.reset();
    testing::StderrCapture quiet;
    EXPECT_TRUE(setup_app(host_, app).has_value());
    EXPECT_TRUE(app.trays.empty());
  }
}

// A stop signal that came while the set-up held the loop: the set-up ends
// at the next step, and starts nothing more.
TEST_F(AppTest, SetupStopsAtTheNextStepOnceExitIsRequested) {
  FakeApp app{kHostView};
  app.exit_asked = true;
  testing::StderrCapture capture;
  EXPECT_EQ(setup_app(host_, app), std::nullopt);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[TWK] Selected port: ", 0), 0u) << lines[0];
  EXPECT_TRUE(app.main->calls.empty());
  EXPECT_TRUE(app.trays.empty());
}

// The exit event stops the PTY server, then the web server: each deletes
// its file as its last step, so the order of the deletions is theirs.
TEST_F(AppTest, TheExitEventStopsThePtyServerBeforeTheWebServer) {
  const fs::path dir = home_ / ".twk";
  testing::write_text(dir / "port", "3000");
  testing::write_text(dir / "pty-port", "3099");
  int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(notify, 0);
  ASSERT_GE(::inotify_add_watch(notify, dir.c_str(), IN_DELETE), 0);
  FakeApp app{kHostView};
  handle_run_event(host_, app, desk::RunEvent::Exit);

  std::vector<std::string> deleted;
  alignas(inotify_event) char buffer[4096];
  ssize_t n;
  while ((n = ::read(notify, buffer, sizeof buffer)) > 0) {
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      if (event->len > 0) deleted.emplace_back(event->name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  ::close(notify);
  EXPECT_EQ(deleted, (std::vector<std::string>{"pty-port", "port"}));
}

TEST_F(AppTest, OnlyTheExitEventStopsTheServices) {
  const fs::path port = home_ / ".twk/port", pty_port = home_ / ".twk/pty-port";
  testing::write_text(port, "3000");
  testing::write_text(pty_port, "3099");
  FakeApp app{kHostView};
  for (desk::RunEvent event : {desk::RunEvent::Ready, desk::RunEvent::ExitRequested}) {
    handle_run_event(host_, app, event);
    EXPECT_TRUE(fs::exists(port) && fs::exists(pty_port));
  }
  handle_run_event(host_, app, desk::RunEvent::Exit);
  EXPECT_FALSE(fs::exists(port));
  EXPECT_FALSE(fs::exists(pty_port));
  handle_run_event(host_, app, desk::RunEvent::Exit);  // again: nothing left, nothing fails
  EXPECT_TRUE(app.exit_codes.empty());
}

}  // namespace
}  // namespace twk
