/*
 * Tests the shell plug-in through a fake application and an opener that records addresses. The
 * `open` tests cover the default pattern, the settings that disable or replace it, and the refusal
 * of `with`. The program tests check that nothing runs without a scope and that arguments must fit
 * it. They also run execute, spawn, stdin_write and kill end to end against /bin/sh. Spawned
 * processes report through the default GLib main context, so those tests pump it with pump_until
 * until the expected event arrives.
 */
#include "desk/plugins/shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/plugin_calls.h"

namespace {

using nlohmann::json;
using shell_test::invoke;

// Records the address and calls `done` before returning, so the call is answered inside invoke.
struct RecordingOpener : desk::plugins::AddressOpener {
  std::vector<std::string> opened;
  void open(const std::string& address,
            std::function<void(std::optional<std::string>)> done) override {
    opened.push_back(address);
    done(std::nullopt);
  }
};

// A null `shell_settings` leaves the plug-in without settings, and an empty `scope` leaves no
// "shell" global scope.
desk::EmbeddedContext context_with(json shell_settings, std::vector<json> scope = {}) {
  desk::EmbeddedContext context;
  if (!shell_settings.is_null()) context.configuration.plugins["shell"] = std::move(shell_settings);
  if (!scope.empty()) context.access.capability.global_scopes["shell"].allowed = std::move(scope);
  return context;
}

TEST(ShellOpen, OnlyAddressesOfTheConfiguredPatternReachTheHandler) {
  auto opener = std::make_shared<RecordingOpener>();
  desk::Plugin plugin = desk::plugins::shell_plugin(opener);
  // `open: true` selects kDefaultOpenPattern.
  shell_test::FakeApp app(context_with({{"open", true}}));
  // The case with the byte \xFF is refused by the UTF-8 check before any matching. Every refused
  // case must reach the pattern-mismatch text, not another error.
  const struct {
    std::string address;
    bool opened;
  } cases[] = {
      {"https://example.org/x", true},
      {"http://localhost:8080/", true},
      {"mailto:someone@example.org", true},
      {"tel:0123456789", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"ftp://example.org/", false},
      {"/usr/bin/xterm", false},
      {"HTTPS://example.org/", false},
      {"https:/\xFF/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    opener->opened.clear();
    shell_test::Reply reply = invoke(plugin, app, "open", {{"path", c.address}});
    EXPECT_EQ(reply.ok, c.opened) << reply.value;
    // The opener is reached exactly once per allowed address and never otherwise.
    EXPECT_EQ(opener->opened.size(), c.opened ? 1u : 0u);
    if (!c.opened) {
      ASSERT_TRUE(reply.value.is_string());
      EXPECT_TRUE(reply.value.get<std::string>().starts_with(
          "open: the address does not match the allowed pattern: "));
    }
  }
  // A program of the page's choice is never run for it.
  shell_test::Reply with =
      invoke(plugin, app, "open", {{"path", "https://example.org/"}, {"with", "/bin/sh"}});
  // `with` is refused even for an address that would otherwise open.
  EXPECT_FALSE(with.ok);
}

// Each FakeApp carries its own settings while one opener collects across all of them. The last
// check therefore proves that only the custom-pattern match got through.
TEST(ShellOpen, SettingsDecideWhetherAndWhatOpens) {
  auto opener = std::make_shared<RecordingOpener>();
  desk::Plugin plugin = desk::plugins::shell_plugin(opener);
  shell_test::FakeApp disabled(context_with({{"open", false}}));
  EXPECT_EQ(invoke(plugin, disabled, "open", {{"path", "https://example.org/"}}).value,
            "open: opening addresses is not enabled");
  shell_test::FakeApp none(context_with(nullptr));
  EXPECT_FALSE(invoke(plugin, none, "open", {{"path", "https://example.org/"}}).ok);
  shell_test::FakeApp custom(context_with({{"open", "^https://docs\\.example\\.org/"}}));
  EXPECT_TRUE(invoke(plugin, custom, "open", {{"path", "https://docs.example.org/a"}}).ok);
  EXPECT_FALSE(invoke(plugin, custom, "open", {{"path", "https://example.org/a"}}).ok);
  shell_test::FakeApp broken(context_with({{"open", "(unclosed"}}));
  // "(unclosed" does not compile, which refuses every address.
  EXPECT_FALSE(invoke(plugin, broken, "open", {{"path", "https://example.org/a"}}).ok);
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://docs.example.org/a"});
}

// Without a "shell" scope, execute and spawn both give the same refusal. The marker file the
// command would create must still be missing after a short wait.
TEST(ShellPrograms, WithoutAScopeEveryProgramIsRefusedAndNothingRuns) {
  desk::Plugin plugin = desk::plugins::shell_plugin(std::make_shared<RecordingOpener>());
  shell_test::FakeApp app(context_with({{"open", true}}));
  std::filesystem::path marker =
      std::filesystem::temp_directory_path() / ("shell-test-marker-" + std::to_string(getpid()));
  for (const char* command : {"execute", "spawn"}) {
    SCOPED_TRACE(command);
    shell_test::Reply reply =
        invoke(plugin, app, command,
               {{"program", "sh"}, {"args", {"-c", "touch " + marker.string()}}, {"onEvent", 1}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "program not allowed on the configured shell scope: sh");
  }
  // Even this test's own pid is refused, since only spawned ids are known.
  EXPECT_EQ(invoke(plugin, app, "kill", {{"pid", getpid()}}).value,
            "no child process with id " + std::to_string(getpid()) +
                " was spawned by this program");
  EXPECT_FALSE(invoke(plugin, app, "stdin_write", {{"pid", 1}, {"buffer", "x"}}).ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ShellPrograms, ArgumentsMustFitTheScope) {
  std::vector<desk::plugins::ProgramScope> scopes = desk::plugins::program_scopes(
      context_with(nullptr, {{{"name", "any"}, {"cmd", "/bin/echo"}, {"args", true}},
                             {{"name", "fixed"}, {"cmd", "/bin/echo"}, {"args", {"a", "b"}}},
                             {{"name", "bare"}, {"cmd", "/bin/true"}},
                             {{"name", "odd"}, {"cmd", 5}},
                             "not an object"})
          .access.capability);
  // Two of the five entries are dropped: one has a non-text `cmd`, and the last is not an object.
  ASSERT_EQ(scopes.size(), 3u);
  std::string error;
  using Args = std::vector<std::string>;
  EXPECT_TRUE(desk::plugins::find_program(scopes, "any", Args{"x", "y"}, error));
  EXPECT_TRUE(desk::plugins::find_program(scopes, "fixed", Args{"a", "b"}, error));
  EXPECT_FALSE(desk::plugins::find_program(scopes, "fixed", Args{"a"}, error));
  EXPECT_EQ(error, "program not allowed with these arguments: fixed");
  EXPECT_TRUE(desk::plugins::find_program(scopes, "bare", Args{}, error));
  EXPECT_FALSE(desk::plugins::find_program(scopes, "bare", Args{"-x"}, error));
  // Lookup is by `name`, never by `cmd`.
  EXPECT_FALSE(desk::plugins::find_program(scopes, "/bin/echo", Args{}, error));
  EXPECT_FALSE(desk::plugins::find_program(scopes, "odd", Args{}, error));
}

// Allows /bin/sh under the name "sh" with any arguments.
json sh_scope() { return {{"name", "sh"}, {"cmd", "/bin/sh"}, {"args", true}}; }

TEST(ShellPrograms, ExecuteAnswersCodeAndBothOutputs) {
  desk::Plugin plugin = desk::plugins::shell_plugin(std::make_shared<RecordingOpener>());
  shell_test::FakeApp app(context_with(nullptr, {sh_scope()}));
  // One script covers an invalid byte (replaced in the reply), a variable set through options, the
  // working directory and exit code 3. A self-kill then reports a signal in place of a code. A
  // missing cwd fails the spawn, and a NUL in an argument is refused before any spawn.
  shell_test::Reply reply = invoke(
      plugin, app, "execute",
      {{"program", "sh"},
       {"args", {"-c", "printf 'out \\377\\n'; echo \"err $TWK_X\" >&2; pwd; exit 3"}},
       {"options", {{"cwd", "/tmp"}, {"env", {{"TWK_X", "given"}}}}}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["code"], 3);
  EXPECT_EQ(reply.value["signal"], nullptr);
  EXPECT_EQ(reply.value["stdout"], "out \xEF\xBF\xBD\n/tmp\n");
  EXPECT_EQ(reply.value["stderr"], "err given\n");

  reply = invoke(plugin, app, "execute", {{"program", "sh"}, {"args", {"-c", "kill -9 $$"}}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["code"], nullptr);
  EXPECT_EQ(reply.value["signal"], 9);

  reply = invoke(plugin, app, "execute",
                 {{"program", "sh"}, {"options", {{"cwd", "/no/such/dir"}}}});
  EXPECT_FALSE(reply.ok);
  reply = invoke(plugin, app, "execute", {{"program", "sh"}, {"args", {std::string("a\0b", 3)}}});
  EXPECT_EQ(reply.value, "paths passed to the system cannot contain NULs");
}

// Runs the main context until `done` or a few seconds have passed.
template <typename F>
bool pump_until(F done) {
  // Dispatches everything ready without blocking, then sleeps 5 ms, for up to 10 s. The final
  // done() decides the result.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(ShellPrograms, SpawnDeliversLinesThenTheEndAndTakesInput) {
  desk::Plugin plugin = desk::plugins::shell_plugin(std::make_shared<RecordingOpener>());
  shell_test::FakeApp app(context_with(nullptr, {sh_scope()}));
  // Reads two lines, echoes them back on both streams, ends with 4.
  shell_test::Reply reply = invoke(
      plugin, app, "spawn",
      {{"program", "sh"},
       {"args", {"-c", "read a; echo \"got $a\"; read b; echo \"err $b\" >&2; printf tail; exit 4"}},
       {"onEvent", 42}});
  ASSERT_TRUE(reply.ok) << reply.value;
  std::int64_t pid = reply.value.get<std::int64_t>();
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(invoke(plugin, app, "stdin_write", {{"pid", pid}, {"buffer", "one\n"}}).ok);
  EXPECT_TRUE(invoke(plugin, app, "stdin_write",
                     {{"pid", pid}, {"buffer", {'t', 'w', 'o', '\n'}}})
                  .ok);
  auto ended = [&] {
    // Terminated is always the last event for a child, so it marks the end.
    return !app.callbacks.empty() && app.callbacks.back().value["event"] == "Terminated";
  };
  ASSERT_TRUE(pump_until(ended));
  std::vector<json> events;
  for (const auto& run : app.callbacks) {
    // Events reach the spawning page's webview under callback id 42.
    EXPECT_EQ(run.webview, "main");
    EXPECT_EQ(run.id, 42u);
    events.push_back(run.value);
  }
  // The two streams are read independently; each keeps its own order.
  std::vector<json> out, err;
  for (const json& e : events)
    (e["event"] == "Stderr" ? err : out).push_back(e);
  // `printf tail` writes no newline, so "tail" arrives as the last Stdout line when the stream
  // ends, before Terminated.
  EXPECT_EQ(out, (std::vector<json>{{{"event", "Stdout"}, {"payload", "got one"}},
                                    {{"event", "Stdout"}, {"payload", "tail"}},
                                    {{"event", "Terminated"},
                                     {"payload", {{"code", 4}, {"signal", nullptr}}}}}));
  EXPECT_EQ(err, (std::vector<json>{{{"event", "Stderr"}, {"payload", "err two"}}}));
  // Once it has ended it is no longer this plug-in's to drive.
  EXPECT_FALSE(invoke(plugin, app, "kill", {{"pid", pid}}).ok);
}

// kill sends SIGKILL to the group, so the end carries signal 9 and a null code.
TEST(ShellPrograms, KillEndsASpawnedProcessAndTheEndSaysHow) {
  desk::Plugin plugin = desk::plugins::shell_plugin(std::make_shared<RecordingOpener>());
  shell_test::FakeApp app(context_with(nullptr, {sh_scope()}));
  shell_test::Reply reply = invoke(plugin, app, "spawn",
                                   {{"program", "sh"}, {"args", {"-c", "sleep 60"}}, {"onEvent", 1}});
  ASSERT_TRUE(reply.ok) << reply.value;
  std::int64_t pid = reply.value.get<std::int64_t>();
  EXPECT_TRUE(invoke(plugin, app, "kill", {{"pid", pid}}).ok);
  ASSERT_TRUE(pump_until([&] { return !app.callbacks.empty(); }));
  EXPECT_EQ(app.callbacks.back().value,
            (json{{"event", "Terminated"}, {"payload", {{"code", nullptr}, {"signal", SIGKILL}}}}));
}

// `exec` makes the spawned pid the sleep itself. Leaving the block destroys the plug-in and its
// Children, whose destructor kills and reaps it.
TEST(ShellPrograms, WhatIsStillRunningWhenThePluginGoesIsKilled) {
  std::int64_t pid = 0;
  {
    desk::Plugin plugin = desk::plugins::shell_plugin(std::make_shared<RecordingOpener>());
    shell_test::FakeApp app(context_with(nullptr, {sh_scope()}));
    shell_test::Reply reply = invoke(
        plugin, app, "spawn", {{"program", "sh"}, {"args", {"-c", "exec sleep 60"}}, {"onEvent", 1}});
    ASSERT_TRUE(reply.ok) << reply.value;
    pid = reply.value.get<std::int64_t>();
    // Signal 0 only tests that the pid still names a process.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  }
  // Killed and reaped: the id names no process any more.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
}

}  // namespace
