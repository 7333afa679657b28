/*
 * Tests the webview module against FakeWebViews, which knows the views "main" and "tools" and
 * records each devtools toggle. Calls without a label are answered for "main", as the replies
 * show, so they test the fallback to the caller's own view. Together the checks cover the label
 * fallback, an unknown label, the devtools permission and a label of the wrong type.
 */
#include "desk/modules/webview.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/fixtures/module_call.h"

namespace desk::plugins {
namespace {

using json = nlohmann::json;
using shell_test::Reply;

class FakeWebViews : public WebViews {
 public:
  bool has(std::string_view label) override { return label == "main" || label == "tools"; }
  std::vector<WebViewInfo> all() override { return {{"main", "main"}, {"tools", "tools"}}; }
  PhysicalPosition position(std::string_view) override { return {0, 24}; }
  // Widths differ by label (1280 for main, 640 otherwise) so a reply shows which view was asked.
  PhysicalSize size(std::string_view l) override { return {l == "main" ? 1280 : 640, 776}; }
  // Only "tools" allows developer tools, so the default call is refused and the labelled one
  // succeeds.
  bool devtools_allowed(std::string_view label) override { return label == "tools"; }
  void toggle_devtools(std::string_view label) override { toggled.push_back(std::string(label)); }
  std::vector<std::string> toggled;
};

TEST(WebviewModule, FourCommands) {
  shell_test::FakeApp app;
  auto views = std::make_shared<FakeWebViews>();
  Plugin plugin = webview_module(views);
  auto call = [&](const std::string& command, json args = json::object()) {
    return shell_test::call_module(app, plugin, command, std::move(args));
  };
  EXPECT_EQ(plugin.commands.size(), 4u);
  EXPECT_EQ(call("get_all_webviews"),
            Reply(true, json::array({{{"label", "main"}, {"windowLabel", "main"}},
                                     {{"label", "tools"}, {"windowLabel", "tools"}}})));
  EXPECT_EQ(call("webview_position"), Reply(true, json({{"x", 0}, {"y", 24}})));
  EXPECT_EQ(call("webview_size"), Reply(true, json({{"width", 1280}, {"height", 776}})));
  EXPECT_EQ(call("webview_size", {{"label", "tools"}}),
            Reply(true, json({{"width", 640}, {"height", 776}})));
  // An unknown label is rejected before size() is asked.
  EXPECT_EQ(call("webview_size", {{"label", "gone"}}),
            Reply(false, "no web view labelled \"gone\""));
  EXPECT_EQ(call("internal_toggle_devtools"),
            Reply(false, "developer tools are not enabled for the web view \"main\": its "
                         "window's configuration does not allow them"));
  EXPECT_EQ(call("internal_toggle_devtools", {{"label", "tools"}}), Reply(true, nullptr));
  // One entry only: the refused call for "main" never reached toggle_devtools.
  EXPECT_EQ(views->toggled, std::vector<std::string>{"tools"});
  // A boolean label fails decoding; only the failure flag is checked.
  EXPECT_EQ(call("webview_position", {{"label", false}}).first, false);
}

}  // namespace
}  // namespace desk::plugins
