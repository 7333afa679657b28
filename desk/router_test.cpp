#include "desk/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desk/utf8.h"
#include "tests/fixtures/fake_app.h"
#include "tests/fixtures/recording_sink.h"

namespace desk {
namespace {

using nlohmann::json;

using Recording = shell_test::RecordingSink;

// Escapes decode with hex digits of either case, raw ':' and '|' pass through unchanged, and any
// truncated or non-hex escape refuses the whole path, as does a path without a leading '/'.
TEST(RouterText, CommandFromPath) {
  const struct {
    const char* path;
    std::optional<std::string> name;
  } cases[] = {
      {"/fs_home", "fs_home"},
      {"/plugin%3Aapp%7Cversion", "plugin:app|version"},
      {"/plugin:app|version", "plugin:app|version"},
      {"/a%2Fb", "a/b"},
      {"/", ""},
      {"/%FF", "\xFF"},
      {"/%00x", std::string("\0x", 2)},
      {"", std::nullopt},
      {"fs_home", std::nullopt},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%G0", std::nullopt},
      {"/ok%2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(command_from_path(c.path), c.name) << c.path;
}

// An empty expected error means parsing must succeed and leave an object; the quoted \xFF case
// shows that ill-formed UTF-8 inside a string counts as invalid JSON.
TEST(RouterText, CallArguments) {
  const struct {
    std::string body;
    const char* error;  // empty: parses
  } cases[] = {
      {R"({"path":"/tmp"})", ""},
      {"{}", ""},
      {"", "the arguments of command c are not valid JSON"},
      {"x", "the arguments of command c are not valid JSON"},
      {R"({"a":)", "the arguments of command c are not valid JSON"},
      {"\"\xFF\"", "the arguments of command c are not valid JSON"},
      {"[1,2]", "the arguments of command c must be a JSON object, not an array"},
      {"5", "the arguments of command c must be a JSON object, not a number"},
      {"null", "the arguments of command c must be a JSON object, not null"},
      {"true", "the arguments of command c must be a JSON object, not a boolean"},
      {"\"s\"", "the arguments of command c must be a JSON object, not a string"},
  };
  for (const auto& c : cases) {
    json args;
    std::string error;
    bool ok = parse_call_args(c.body, "c", args, error);
    EXPECT_EQ(ok, std::string(c.error).empty()) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
    if (ok) {
      EXPECT_TRUE(args.is_object());
    }
  }
}

TEST(RouterText, OriginsThatMayReadAnswers) {
  const struct {
    const char* origin;
    bool may_read;
  } cases[] = {
      {"twk://localhost", true},          {"http://127.0.0.1", true},
      {"http://127.0.0.1:3000", true},    {"http://127.0.0.1:65535", true},
      {"http://127.0.0.1:", false},       {"http://127.0.0.1:1234567", false},
      {"http://127.0.0.1:30a0", false},   {"http://127.0.0.1.evil.com", false},
      {"https://127.0.0.1:3000", false},  {"http://localhost:3000", false},
      {"http://[::1]:3000", false},       {"null", false},
      {"", false},                        {"twk://localhost.evil", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_may_read(c.origin), c.may_read) << c.origin;
}

TEST(RouterText, RepliesAreValidJsonWhateverTheyHold) {
  EXPECT_EQ(reject_text("plain"), "\"plain\"");
  EXPECT_EQ(reject_text(not_found_text("\xFF")), "\"Command \xEF\xBF\xBD not found\"");
  EXPECT_EQ(reject_text("quote \" and \\ and \n"), R"("quote \" and \\ and \n")");
  // 16 * 1024 * 1024 divided by 1024 * 1024 gives the 16 in the text.
  EXPECT_EQ(body_too_large_text("c"), "the arguments of command c are larger than 16 MiB");

  // An answer a command wrote as text, with a raw file name in it.
  auto sink = std::make_shared<Recording>();
  // Resolving with a string sends it as the reply text itself, yet its ill-formed byte is still
  // replaced, so the reply still parses as JSON.
  Call("c", json::object(), {}, sink).resolve(std::string("[\"a\xFF\"]"));
  ASSERT_EQ(sink->replies().size(), 1u);
  EXPECT_EQ(sink->replies()[0].second, "[\"a\xEF\xBF\xBD\"]");
  EXPECT_NO_THROW(json::parse(sink->replies()[0].second));

  // And a value built with a raw text in it.
  sink = std::make_shared<Recording>();
  // A JSON value holding an ill-formed string is dumped with the same replacement instead of
  // throwing.
  Call("c", json::object(), {}, sink).resolve(json{{"name", "b\xFF"}});
  ASSERT_EQ(sink->replies().size(), 1u);
  EXPECT_EQ(sink->replies()[0].second, "{\"name\":\"b\xEF\xBF\xBD\"}");
}

CommandGrant grant(CallOrigin::Kind kind) {
  CommandGrant g;
  g.origin.kind = kind;
  if (kind == CallOrigin::Kind::Remote) {
    g.origin.url_pattern = UrlPattern::compile("http://127.0.0.1:*");
    g.origin.pattern_text = "http://127.0.0.1:*";
  }
  g.window_patterns.push_back(*LabelPattern::compile("main"));
  return g;
}

// A router over the main window's kind of capability with three granted
// plug-in keys, one plug-in, and a handler that knows one command.
struct RouterFixture : testing::Test {
  RouterFixture() {
    // Keys are granted even for commands that do not exist, so those cases pass the sender check
    // and fail as not found; "plugin:demo|other" is left ungranted and is refused by the check.
    for (const char* key : {"plugin:demo|echo", "plugin:demo|throws", "plugin:demo|missing",
                            "plugin:absent|echo", "plugin:demo"})
      access.capability.allowed_grants[key] = {grant(CallOrigin::Kind::Local),
                                               grant(CallOrigin::Kind::Remote)};
    Plugin demo{"demo", {}};
    // Echo resolves with its own arguments, so a routed {"a":1} comes back unchanged.
    demo.commands["echo"] = [this](App&, Call call) {
      ++plugin_calls;
      call.resolve(call.args());
    };
    // The Call is taken by value, so the reply this case gets is "ended without a reply" and not
    // the router's "failed" text; that text only reaches stderr.
    demo.commands["throws"] = [](App&, Call) { throw std::runtime_error("boom \xFF"); };
    router.add(std::move(demo));
    router.add(Plugin{"demo", {}});  // a second one of that name changes nothing
  }

  // Routes one call and returns its one reply as {ok, value}.
  std::pair<bool, json> route(std::string command, const CallSource& source,
                              json args = json::object()) {
    auto sink = std::make_shared<Recording>();
    router.route(Call(std::move(command), std::move(args), source, sink));
    // Exactly one reply shows that no path answers twice or leaves a call unanswered; an empty
    // sink gives {false, null}, so the test fails without throwing.
    EXPECT_EQ(sink->replies().size(), 1u);
    if (sink->replies().empty()) return {false, nullptr};
    return {sink->replies()[0].first, json::parse(sink->replies()[0].second)};
  }

  shell_test::FakeApp app;
  AccessAuthority access;
  int handler_calls = 0;
  int plugin_calls = 0;
  // Counts every call it sees but takes only "own"; for any other name it returns false, and the
  // router then rejects the call as not found.
  Router router{app, access, [this](App&, Call& call) {
                  ++handler_calls;
                  if (call.command() != "own") return false;
                  call.resolve(json("own answer"));
                  return true;
                }};
};

// Window and web view share one label, so the window grant alone decides; the document keeps its
// default, which must match what the fake app reports, since these calls are not refused as stale.
const CallSource kMainPage{"main", "main", "http://127.0.0.1:3000"};
const CallSource kLocalPage{"main", "main", "twk://localhost"};
const CallSource kLocalhostPage{"main", "main", "http://localhost:3000"};
const CallSource kSandboxed{"main", "main", "null"};
const CallSource kOtherWindow{"other", "other", "http://127.0.0.1:3000"};

TEST_F(RouterFixture, Decisions) {
  const struct {
    const char* command;
    CallSource source;
    bool ok;
    json value;
  } cases[] = {
      {"plugin:demo|echo", kMainPage, true, {{"a", 1}}},
      {"plugin:demo|echo", kLocalPage, true, {{"a", 1}}},
      {"own", kMainPage, true, "own answer"},
      {"own", kLocalPage, true, "own answer"},
      {"unknown", kMainPage, false, "Command unknown not found"},
      {"plugin:demo|missing", kMainPage, false, "Command plugin:demo|missing not found"},
      {"plugin:absent|echo", kMainPage, false, "Command plugin:absent|echo not found"},
      {"plugin:demo", kMainPage, false, "Command plugin:demo not found"},
      {"plugin:demo|other", kMainPage, false, "Command plugin:demo|other not allowed by ACL"},
      {"plugin:demo|echo", kLocalhostPage, false, "Command plugin:demo|echo not allowed by ACL"},
      {"plugin:demo|echo", kSandboxed, false, "Command plugin:demo|echo not allowed by ACL"},
      {"plugin:demo|echo", kOtherWindow, false, "Command plugin:demo|echo not allowed by ACL"},
      {"own", kLocalhostPage, false, "Command own not allowed by ACL"},
      {"own", kOtherWindow, false, "Command own not allowed by ACL"},
      {"\xFF", kSandboxed, false, "Command \xEF\xBF\xBD not allowed by ACL"},
      {"\xFF", kMainPage, false, "Command \xEF\xBF\xBD not found"},
      {"plugin:demo|throws", kMainPage, false, "command plugin:demo|throws ended without a reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(valid_utf8(c.command) + " from " + c.source.window_label + " at " +
                 c.source.origin);
    // Each case is routed with {"a":1}; the \xFF command is refused for the sandboxed page but
    // admitted for the main page, where nothing takes it.
    auto [ok, value] = route(c.command, c.source, {{"a", 1}});
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(value, c.value);
    // The sender check alone says the same about a refused caller.
    bool refused = !c.ok && value.get<std::string>().ends_with("not allowed by ACL");
    EXPECT_EQ(router.admit(c.command, c.source).has_value(), refused);
  }
}

// Three refused sources each try both paths, and neither counter moves until the main page calls,
// after which each has moved once.
TEST_F(RouterFixture, RefusedCallersReachNoHandler) {
  for (const CallSource& source : {kLocalhostPage, kSandboxed, kOtherWindow}) {
    route("plugin:demo|echo", source);
    route("own", source);
  }
  EXPECT_EQ(plugin_calls, 0);
  EXPECT_EQ(handler_calls, 0);
  route("plugin:demo|echo", kMainPage);
  route("own", kMainPage);
  EXPECT_EQ(plugin_calls, 1);
  EXPECT_EQ(handler_calls, 1);
}

TEST_F(RouterFixture, CallsOfAnEarlierDocumentReachNoHandler) {
  // `main` has gone on to document 8; a call made under 7 is answered with
  // the stale refusal, which only the gone page could have read.
  app.documents["main"] = 8;
  // Only the document differs from kMainPage, so the sender check passes and the stale check alone
  // refuses.
  CallSource earlier = kMainPage, current = kMainPage;
  earlier.document = 7;
  current.document = 8;
  for (const char* command : {"plugin:demo|echo", "own"})
    EXPECT_EQ(route(command, earlier),
              std::make_pair(false, json(std::string("command ") + command +
                                         " was made by a page that its web view no longer "
                                         "shows")));
  EXPECT_EQ(plugin_calls, 0);
  EXPECT_EQ(handler_calls, 0);
  // A later document than the web view shows is no better (its window has
  // gone, say).
  CallSource later = kMainPage;
  later.document = 9;
  EXPECT_EQ(route("plugin:demo|echo", later).first, false);
  // Echo returns the default empty arguments object, and only this call raises plugin_calls.
  EXPECT_EQ(route("plugin:demo|echo", current), std::make_pair(true, json::object()));
  EXPECT_EQ(plugin_calls, 1);
}

}  // namespace
}  // namespace desk
