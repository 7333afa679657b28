/*
 * Drives the `app` module through a fake App whose context carries a known product name, version
 * and identifier. Each test builds a Fixture and sends commands as a given web view, reading back
 * an (ok, value) pair. The tests check the read-only answers, registration and removal of
 * exit-request listeners across two web views, and the refusal texts for bad arguments.
 */
#include "desk/modules/app.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desk/call.h"
#include "tests/fixtures/module_call.h"

namespace desk::plugins {
namespace {

using json = nlohmann::json;

desk::EmbeddedContext product_context() {
  desk::EmbeddedContext context;
  context.product.name = "Tarnwick";
  context.product.version = *parse_semver("1.1.0-rc.1");
  context.configuration.identifier = "com.twk.desktop";
  return context;
}

// Members initialize in declaration order: the fake app exists before the listeners refer to it,
// and the listeners exist before the plugin captures them.
struct Fixture {
  shell_test::FakeApp app{product_context()};
  std::shared_ptr<AppListeners> listeners = std::make_shared<AppListeners>(app);
  Plugin plugin = app_module(listeners);

  std::pair<bool, json> call(const std::string& command, json args = json::object(),
                             const std::string& webview = "main") {
    return shell_test::call_module(app, plugin, command, std::move(args), webview);
  }
};

TEST(AppModule, AnswersFromTheContext) {
  Fixture f;
  using R = std::pair<bool, json>;
  // Seven commands: the four text readers, bundle_type, register_listener and remove_listener.
  EXPECT_EQ(f.plugin.commands.size(), 7u);
  EXPECT_EQ(f.call("name"), R(true, "Tarnwick"));
  EXPECT_EQ(f.call("version"), R(true, "1.1.0-rc.1"));
  EXPECT_EQ(f.call("identifier"), R(true, "com.twk.desktop"));
  EXPECT_EQ(f.call("desk_version"), R(true, std::string(kDeskVersion)));
  // A build tree was installed from no package.
  EXPECT_EQ(f.call("bundle_type"), R(true, nullptr));
}

// Each of two web views registers one listener, so notify returns 2. The first recorded callback
// is main's handler 7, carrying the payload unchanged.
TEST(AppModule, ExitRequestedListeners) {
  Fixture f;
  auto [ok, id] = f.call("register_listener", {{"event", "exit-requested"}, {"handler", 7}});
  ASSERT_TRUE(ok) << id;
  // The result is ignored; this listener only has to exist for the count.
  f.call("register_listener", {{"event", "exit-requested"}, {"handler", 8}}, "other");
  EXPECT_EQ(f.listeners->notify(kExitRequestedEvent, {{"code", 0}}), 2u);
  ASSERT_EQ(f.app.callbacks.size(), 2u);
  EXPECT_EQ(f.app.callbacks[0].webview, "main");
  EXPECT_EQ(f.app.callbacks[0].id, 7u);
  EXPECT_EQ(f.app.callbacks[0].value, (json{{"code", 0}}));

  // Removing from another web view does nothing; from its own it does.
  f.call("remove_listener", {{"event", "exit-requested"}, {"id", id}}, "other");
  // Removing with main's id from "other" left both listeners in place; only main's own removal
  // drops one, so one remains.
  f.call("remove_listener", {{"event", "exit-requested"}, {"id", id}});
  EXPECT_EQ(f.listeners->notify(kExitRequestedEvent, nullptr), 1u);
}

// Each call is refused at the first bad argument. The unknown event is caught before the handler
// is read. Since nothing got registered, notify finds no listeners.
TEST(AppModule, BadArguments) {
  Fixture f;
  using R = std::pair<bool, json>;
  EXPECT_EQ(f.call("register_listener", {{"event", "backButton"}, {"handler", 1}}),
            R(false, "unknown application event \"backButton\"; the only one is "
                     "`exit-requested`"));
  EXPECT_EQ(f.call("register_listener", {{"event", "exit-requested"}}),
            R(false, "invalid args `handler` for command `plugin:app|register_listener`: command "
                     "plugin:app|register_listener missing required key handler"));
  EXPECT_EQ(f.call("remove_listener", {{"event", "exit-requested"}, {"id", true}}),
            R(false, "invalid args `id` for command `plugin:app|remove_listener`: invalid type: "
                     "boolean `true`, expected i64"));
  EXPECT_EQ(f.listeners->notify(kExitRequestedEvent, nullptr), 0u);
}

}  // namespace
}  // namespace desk::plugins
