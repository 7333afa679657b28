/*
 * Tests the process plug-in against a fake application. `exit` must end the loop with an integer
 * code and refuse any other value. `restart` must arm the relaunch hook exactly once and then exit
 * with 0. A hook that fails must leave the program running and pass its error text back as the
 * refusal.
 */
#include "desk/plugins/process.h"

#include <gtest/gtest.h>

#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/plugin_calls.h"

namespace {

using nlohmann::json;
using shell_test::invoke;

TEST(ProcessPlugin, ExitAsksTheLoopToEndWithTheCode) {
  // The hook here fails, so a reply that succeeds can only come from `exit` itself.
  desk::Plugin plugin = desk::plugins::process_plugin([](std::string&) { return false; });
  // -1 is also what FakeApp keeps when no exit was asked for. Refused arguments (missing, a text,
  // a float, a number past the int range) must therefore leave it at -1.
  const struct {
    json args;
    bool ok;
    int exit_code;
  } cases[] = {
      {{{"code", 7}}, true, 7},
      {{{"code", 0}}, true, 0},
      {{{"code", -1}}, true, -1},
      {json::object(), false, -1},
      {{{"code", "7"}}, false, -1},
      {{{"code", 1e12}}, false, -1},
      {{{"code", 4294967303LL}}, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Each case gets a fresh FakeApp, so an exit code from one case cannot carry into the next.
    shell_test::FakeApp app;
    shell_test::Reply reply = invoke(plugin, app, "exit", c.args);
    EXPECT_EQ(reply.ok, c.ok) << reply.value;
    EXPECT_EQ(app.exit_code, c.exit_code);
  }
}

TEST(ProcessPlugin, RestartArmsTheRelaunchThenExitsAndStaysPutWhenItCannot) {
  int armed = 0;
  desk::Plugin plugin = desk::plugins::process_plugin([&](std::string&) {
    ++armed;
    return true;
  });
  shell_test::FakeApp app;
  shell_test::Reply reply = invoke(plugin, app, "restart");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(armed, 1);
  // The hook was armed once before the orderly exit, and the exit carries code 0.
  EXPECT_EQ(app.exit_code, 0);

  desk::Plugin failing = desk::plugins::process_plugin([](std::string& error) {
    error = "restart: fork: no memory";
    return false;
  });
  shell_test::FakeApp other;
  reply = invoke(failing, other, "restart");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "restart: fork: no memory");
  EXPECT_EQ(other.exit_code, -1) << "a restart that cannot come back must not end the program";
}

}  // namespace
