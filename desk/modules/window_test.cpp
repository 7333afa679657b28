/*
 * Tests the window module against FakeWindows, two windows "main" and "other" whose answers differ
 * by label, so each reply shows which window was asked. n() gives 1 for main and 2 for any other
 * label, which becomes x coordinates and widths of 100 or 200. The Fixture runs each command as if
 * sent from a caller window, "main" by default, so calls without a label test the fallback to the
 * calling window. The first test walks the commands and monitor answers; the second checks bad
 * labels and bad arguments.
 */
#include "desk/modules/window.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "tests/fixtures/module_call.h"

namespace desk::plugins {
namespace {

using json = nlohmann::json;
using shell_test::Reply;

// Two windows whose every answer says which window it is about.
class FakeWindows : public Windows {
 public:
  bool has(std::string_view label) override { return label == "main" || label == "other"; }
  std::vector<std::string> labels() override { return {"main", "other"}; }
  double scale_factor(std::string_view label) override { return label == "main" ? 1 : 2; }
  PhysicalPosition inner_position(std::string_view l) override { return {n(l), 20}; }
  PhysicalPosition outer_position(std::string_view l) override { return {n(l), 0}; }
  PhysicalSize inner_size(std::string_view l) override { return {n(l) * 100, 800}; }
  PhysicalSize outer_size(std::string_view l) override { return {n(l) * 100, 830}; }
  bool flag(std::string_view label, WindowFlag flag) override {
    // operator[] inserts false for a label not yet seen, so a window starts out not maximised.
    if (flag == WindowFlag::Maximized) return maximized[std::string(label)];
    // Only main is visible; every other flag reads false.
    return flag == WindowFlag::Visible && label == "main";
  }
  std::string title(std::string_view l) override { return "title of " + std::string(l); }
  std::string theme(std::string_view) override { return "dark"; }
  std::optional<Monitor> current_monitor(std::string_view) override { return screen(); }
  std::optional<Monitor> primary_monitor() override { return std::nullopt; }
  // The screen covers x in [0, 1920) and y in [0, 1080): (10, 10.5) is on it, (-1, 0) is not.
  std::optional<Monitor> monitor_at(double x, double y) override {
    if (x >= 0 && x < 1920 && y >= 0 && y < 1080) return screen();
    return std::nullopt;
  }
  std::vector<Monitor> monitors() override { return {screen()}; }
  PhysicalPosition cursor_position() override { return {5, 6}; }
  void toggle_maximize(std::string_view label) override {
    // Flips the label's entry, so the first toggle of main turns false into true.
    maximized[std::string(label)] = !maximized[std::string(label)];
  }

  std::map<std::string, bool> maximized;

 private:
  static std::int64_t n(std::string_view label) { return label == "main" ? 1 : 2; }
  static Monitor screen() {
    // The work area is 30 pixels shorter than the screen and starts at y 30, so it differs from
    // the full size in the reply.
    return {"screen", {1920, 1080}, {0, 0}, {1920, 1050}, {0, 30}, 1};
  }
};

struct Fixture {
  shell_test::FakeApp app;
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  Plugin plugin = window_module(windows);
  // The label of the window the call comes from; calls without a label are answered for it.
  Reply call(const std::string& command, json args = json::object(),
             const std::string& caller = "main") {
    return shell_test::call_module(app, plugin, command, std::move(args), caller);
  }
};

TEST(WindowModule, TheTwentySixCommandsAnswerForTheNamedOrCallingWindow) {
  Fixture f;
  EXPECT_EQ(f.plugin.commands.size(), 26u);
  EXPECT_EQ(f.call("get_all_windows"), Reply(true, json{"main", "other"}));
  EXPECT_EQ(f.call("title"), Reply(true, "title of main"));
  // Called from "other" with no label, so the answer is other's title.
  EXPECT_EQ(f.call("title", json::object(), "other"), Reply(true, "title of other"));
  EXPECT_EQ(f.call("title", {{"label", "other"}}), Reply(true, "title of other"));
  // A null label counts as no label and falls back to the caller, main.
  EXPECT_EQ(f.call("title", {{"label", nullptr}}), Reply(true, "title of main"));
  EXPECT_EQ(f.call("scale_factor", {{"label", "other"}}), Reply(true, 2.0));
  // n("main") is 1, so the width is 100.
  EXPECT_EQ(f.call("inner_size"), Reply(true, json({{"width", 100}, {"height", 800}})));
  EXPECT_EQ(f.call("outer_size"), Reply(true, json({{"width", 100}, {"height", 830}})));
  EXPECT_EQ(f.call("inner_position"), Reply(true, json({{"x", 1}, {"y", 20}})));
  EXPECT_EQ(f.call("outer_position"), Reply(true, json({{"x", 1}, {"y", 0}})));
  EXPECT_EQ(f.call("is_visible"), Reply(true, true));
  EXPECT_EQ(f.call("is_visible", {{"label", "other"}}), Reply(true, false));
  EXPECT_EQ(f.call("is_fullscreen"), Reply(true, false));
  EXPECT_EQ(f.call("theme"), Reply(true, "dark"));
  EXPECT_EQ(f.call("cursor_position"), Reply(true, json({{"x", 5}, {"y", 6}})));

  json screen = {{"name", "screen"},
                 {"size", {{"width", 1920}, {"height", 1080}}},
                 {"position", {{"x", 0}, {"y", 0}}},
                 {"workArea",
                  {{"size", {{"width", 1920}, {"height", 1050}}},
                   {"position", {{"x", 0}, {"y", 30}}}}},
                 {"scaleFactor", 1.0}};
  EXPECT_EQ(f.call("available_monitors"), Reply(true, json::array({screen})));
  EXPECT_EQ(f.call("current_monitor"), Reply(true, screen));
  // The fake has no primary monitor, so the reply is null rather than an error.
  EXPECT_EQ(f.call("primary_monitor"), Reply(true, nullptr));
  EXPECT_EQ(f.call("monitor_from_point", {{"x", 10}, {"y", 10.5}}), Reply(true, screen));
  EXPECT_EQ(f.call("monitor_from_point", {{"x", -1}, {"y", 0}}), Reply(true, nullptr));

  EXPECT_EQ(f.call("is_maximized"), Reply(true, false));
  // Toggles main only; the later check shows "other" stays unmaximised.
  EXPECT_EQ(f.call("internal_toggle_maximize"), Reply(true, nullptr));
  EXPECT_EQ(f.call("is_maximized"), Reply(true, true));
  EXPECT_EQ(f.call("is_maximized", {{"label", "other"}}), Reply(true, false));
}

TEST(WindowModule, BadLabelsAndArguments) {
  Fixture f;
  EXPECT_EQ(f.call("title", {{"label", "nowhere"}}), Reply(false, "no window labelled \"nowhere\""));
  // A caller whose own label is unknown is refused the same way as a bad explicit label.
  EXPECT_EQ(f.call("is_visible", json::object(), "popup"),
            Reply(false, "no window labelled \"popup\""));
  // The quote inside the label is escaped in the message.
  EXPECT_EQ(f.call("internal_toggle_maximize", {{"label", "x\"y"}}),
            Reply(false, "no window labelled \"x\\\"y\""));
  EXPECT_EQ(f.call("inner_size", {{"label", 3}}),
            Reply(false, "invalid args `label` for command `plugin:window|inner_size`: invalid "
                         "type: integer `3`, expected a string"));
  // A missing y is reported even though x decoded fine.
  EXPECT_EQ(f.call("monitor_from_point", {{"x", 1}}),
            Reply(false, "invalid args `y` for command `plugin:window|monitor_from_point`: "
                         "command plugin:window|monitor_from_point missing required key y"));
  EXPECT_EQ(f.call("monitor_from_point", {{"x", "1"}, {"y", 1}}),
            Reply(false, "invalid args `x` for command `plugin:window|monitor_from_point`: "
                         "invalid type: string \"1\", expected f64"));
  // The unknown labels left no entry for "nowhere" set to true in the fake.
  EXPECT_TRUE(f.windows->maximized.empty() || !f.windows->maximized["nowhere"]);
}

}  // namespace
}  // namespace desk::plugins
