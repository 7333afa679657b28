/*
 * Tests the event module and its bus: which event names are accepted, which listener targets an
 * emit reaches, and how listen, emit, emit_to and unlisten change what the fake application is
 * asked to run. They also check that one emit becomes a single run per document sharing one
 * payload, that each web view has a listener cap shared with the app module, and which errors bad
 * arguments give. Most tests go through Fixture, which builds a fake application, an event bus on
 * it and the plugin on that bus, then sends commands as if from a named web view.
 */
#include "desk/modules/event.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desk/call.h"
#include "desk/modules/app.h"
#include "tests/fixtures/module_call.h"

namespace desk::plugins {
namespace {

using json = nlohmann::json;
using Kind = EventTarget::Kind;

// Members are initialised in declaration order, so the bus is built after the fake application it
// records into, and the plugin after the bus it serves; reordering them would hand each one a
// member not yet built.
struct Fixture {
  shell_test::FakeApp app;
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(app);
  Plugin plugin = event_module(bus);

  // Sends one command to the plugin as if from `webview` and returns whether it succeeded,
  // together with its answer or its error text.
  std::pair<bool, json> call(const std::string& command, json args,
                             const std::string& webview = "main") {
    return shell_test::call_module(app, plugin, command, std::move(args), webview);
  }
  // Registers `handler` and returns the listener id the module answered, or 0 after recording a
  // test failure, so callers can use the id directly.
  std::uint64_t listen(const std::string& event, json target, std::uint64_t handler,
                       const std::string& webview = "main") {
    auto [ok, id] = call("listen", {{"event", event}, {"target", target}, {"handler", handler}},
                         webview);
    EXPECT_TRUE(ok) << id;
    return ok ? id.get<std::uint64_t>() : 0;
  }
};

// Accepted names hold only letters, digits and `-`, `/`, `:`, `_`; the empty name, spaces, dots,
// quotes, backslashes, newlines, `*` and non-ASCII bytes are each refused.
TEST(EventNames, OnlyLettersDigitsAndFourMarks) {
  for (const char* good : {"a", "twk://resize", "my-event_2/x:y", "Z9"})
    EXPECT_FALSE(event_name_error(good)) << good;
  for (const char* bad : {"", "has space", "dot.ted", "quote\"", "emoji\xF0\x9F\x98\x80",
                          "new\nline", "back\\slash", "a*"})
    EXPECT_TRUE(event_name_error(bad)) << bad;
  EXPECT_EQ(*event_name_error("a b"),
            "invalid event name \"a b\": an event name must not be empty and may hold only "
            "letters, digits and the characters `-`, `/`, `:` and `_`");
  // Ill-formed bytes come back replaced, never raw.
  EXPECT_EQ(event_name_error("\xFF")->find('\xFF'), std::string::npos);
}

// Each case pairs a listener's target (`on`) with an emit's target (`to`). In this table an Any
// target reaches a Window on either side, and a Window listener is reached by its own label as
// Window or as Webview but not by another label. AnyLabel is reached by a WebviewWindow of its
// label, and App reaches only App.
TEST(EventTargets, MatchTable) {
  struct Case {
    EventTarget on, to;
    bool reaches;
  };
  const Case cases[] = {
      {{Kind::Any, ""}, {Kind::Window, "x"}, true},
      {{Kind::Window, "main"}, {Kind::Any, ""}, true},
      {{Kind::Window, "main"}, {Kind::Window, "main"}, true},
      {{Kind::Window, "main"}, {Kind::Window, "other"}, false},
      {{Kind::Window, "main"}, {Kind::Webview, "main"}, true},
      {{Kind::AnyLabel, "main"}, {Kind::WebviewWindow, "main"}, true},
      {{Kind::Window, "main"}, {Kind::App, ""}, false},
      {{Kind::App, ""}, {Kind::App, ""}, true},
      {{Kind::App, ""}, {Kind::Window, "main"}, false},
  };
  // The failure message prints both kinds as numbers with their labels, so a failing row can be
  // found in the table.
  for (const Case& c : cases)
    EXPECT_EQ(target_matches(c.on, c.to), c.reaches)
        << static_cast<int>(c.on.kind) << c.on.label << " <- " << static_cast<int>(c.to.kind)
        << c.to.label;
}

TEST(EventModule, ListenEmitUnlisten) {
  Fixture f;
  // Three listeners in one web view: two on "saved" (Any, and Window "main") and one on an event
  // that no emit here names.
  std::uint64_t any = f.listen("saved", {{"kind", "Any"}}, 11);
  std::uint64_t mine = f.listen("saved", {{"kind", "Window"}, {"label", "main"}}, 12);
  f.listen("other-event", {{"kind", "Any"}}, 13);
  EXPECT_NE(any, mine);

  // A plain emit reaches both "saved" listeners in the order they were added, and each callback
  // value carries the event, the id of the listener it is for, and the payload.
  EXPECT_EQ(f.call("emit", {{"event", "saved"}, {"payload", {{"n", 1}}}}).first, true);
  ASSERT_EQ(f.app.callbacks.size(), 2u);
  EXPECT_EQ(f.app.callbacks[0].webview, "main");
  EXPECT_EQ(f.app.callbacks[0].id, 11u);
  EXPECT_EQ(f.app.callbacks[0].value,
            (json{{"event", "saved"}, {"id", any}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ(f.app.callbacks[1].id, 12u);

  // emit_to another window reaches only the Any listener.
  f.app.callbacks.clear();
  f.call("emit_to", {{"event", "saved"}, {"target", {{"kind", "Window"}, {"label", "other"}}}});
  ASSERT_EQ(f.app.callbacks.size(), 1u);
  EXPECT_EQ(f.app.callbacks[0].id, 11u);
  // An emit_to given no payload delivers a null payload.
  EXPECT_EQ(f.app.callbacks[0].value["payload"], nullptr);

  // Another page cannot take this page's listener away; this one can.
  f.app.callbacks.clear();
  // "elsewhere" did not register `mine`, so this unlisten leaves it in place, and the unknown id
  // 999 removes nothing; only `any` goes, so the next emit reaches handler 12 alone.
  f.call("unlisten", {{"event", "saved"}, {"eventId", mine}}, "elsewhere");
  f.call("unlisten", {{"event", "saved"}, {"eventId", any}});
  f.call("unlisten", {{"event", "saved"}, {"eventId", 999}});
  f.call("emit", {{"event", "saved"}});
  ASSERT_EQ(f.app.callbacks.size(), 1u);
  EXPECT_EQ(f.app.callbacks[0].id, 12u);

  // The two listeners left, `mine` and the "other-event" one, both belong to "main", so forgetting
  // that web view leaves the bus empty.
  f.bus->forget_webview("main");
  EXPECT_EQ(f.bus->listener_count(), 0u);
}

// 200 listeners in "main", one in "other", one on an event that is never emitted, and one added
// straight to the bus for a later document of "main"; a single emit must give exactly three
// listener runs.
TEST(EventModule, AnEmitIsWrittenOnceAndRunOncePerDocument) {
  Fixture f;
  std::vector<std::uint64_t> mine;
  for (std::uint64_t handler = 1; handler <= 200; ++handler)
    mine.push_back(f.listen("sync", {{"kind", "Any"}}, handler));
  std::uint64_t other = f.listen("sync", {{"kind", "Any"}}, 5, "other");
  f.listen("elsewhere", {{"kind", "Any"}}, 6);
  // The same web view on a later page: its listeners are that document's.
  std::uint64_t later = *f.bus->listen("sync", {}, PageCallback{"main", 1, 2});

  // A 100 000-character payload makes a copy per listener costly; the pointer checks below show
  // that it is written once and shared.
  const std::string big(100'000, 'x');
  auto [ok, answer] = f.call("emit", {{"event", "sync"}, {"payload", {{"text", big}}}});
  ASSERT_TRUE(ok) << answer;

  // One run per document, each naming all of its listeners in order, all
  // sharing one written payload.
  const auto& runs = f.app.listener_runs;
  // The runs come per document: "main" document 0 with all 200 listeners in registration order,
  // then "other", then "main" document 2; the "elsewhere" listener is in none of them.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].webview, "main");
  EXPECT_EQ(runs[0].document, 0u);
  ASSERT_EQ(runs[0].listeners.size(), 200u);
  for (std::size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(runs[0].listeners[i].callback, i + 1);
    EXPECT_EQ(runs[0].listeners[i].listener, mine[i]);
  }
  EXPECT_EQ(runs[1].webview, "other");
  ASSERT_EQ(runs[1].listeners.size(), 1u);
  EXPECT_EQ(runs[1].listeners[0].listener, other);
  EXPECT_EQ(runs[2].webview, "main");
  EXPECT_EQ(runs[2].document, 2u);
  ASSERT_EQ(runs[2].listeners.size(), 1u);
  EXPECT_EQ(runs[2].listeners[0].listener, later);
  EXPECT_EQ(runs[0].payload.get(), runs[1].payload.get());
  EXPECT_EQ(runs[0].payload.get(), runs[2].payload.get());
  EXPECT_EQ(json::parse(*runs[0].payload), (json{{"text", big}}));
}

// Both the event module and the app module refuse a web view's listener past
// kMaxListenersPerWebview, with an error naming the kind; each row gives one module's command
// names, event, id key and kind word.
TEST(Listeners, AWebViewHasAtMostTenThousand) {
  shell_test::FakeApp app;
  auto bus = std::make_shared<EventBus>(app);
  auto app_listeners = std::make_shared<AppListeners>(app);
  const struct {
    Plugin plugin;
    const char *listen, *unlisten, *event, *id_key, *kind;
  } modules[] = {
      {event_module(bus), "listen", "unlisten", "tick", "eventId", "event"},
      {app_module(app_listeners), "register_listener", "remove_listener", "exit-requested", "id",
       "app"},
  };
  for (const auto& m : modules) {
    SCOPED_TRACE(m.kind);
    auto listen = [&](const std::string& webview) {
      return shell_test::call_module(app, m.plugin, m.listen, {{"event", m.event}, {"handler", 1}},
                                     webview);
    };
    json first;
    // Fills "main" up to the cap, keeping the first id so that one listener can be removed later.
    for (std::size_t i = 0; i < kMaxListenersPerWebview; ++i) {
      auto [ok, id] = listen("main");
      ASSERT_TRUE(ok) << i << ": " << id;
      if (i == 0) first = id;
    }
    EXPECT_EQ(listen("main"),
              std::make_pair(false, json(std::string("the web view \"main\" already has 10000 ") +
                                         m.kind + " listeners, the most one web view may have")));
    // Another web view has its own; one given back makes room again.
    EXPECT_TRUE(listen("other").first);
    shell_test::call_module(app, m.plugin, m.unlisten, {{"event", m.event}, {m.id_key, first}});
    // Removing the first id frees exactly one place: this listen succeeds and the next one is
    // refused again.
    EXPECT_TRUE(listen("main").first);
    EXPECT_FALSE(listen("main").first);
  }
}

// Each malformed call is refused with an error naming the argument and the command. A string
// handler is a type error, -1 is a value error, a Window target without a label is refused, an
// unknown kind lists the accepted ones, and missing keys are named. The final count shows that
// nothing was registered.
TEST(EventModule, BadArguments) {
  Fixture f;
  using R = std::pair<bool, json>;
  EXPECT_EQ(f.call("listen", {{"event", "a.b"}, {"handler", 1}}).first, false);
  EXPECT_EQ(f.call("listen", {{"event", "a"}, {"handler", "1"}}),
            R(false, "invalid args `handler` for command `plugin:event|listen`: invalid type: "
                     "string \"1\", expected i64"));
  EXPECT_EQ(f.call("listen", {{"event", "a"}, {"handler", -1}}),
            R(false, "invalid args `handler` for command `plugin:event|listen`: invalid value: "
                     "integer `-1`, expected u64"));
  EXPECT_EQ(f.call("listen", {{"event", "a"}, {"target", {{"kind", "Window"}}}, {"handler", 1}}),
            R(false, "invalid args `target` for command `plugin:event|listen`: a target of kind "
                     "Window needs its `label` as a text"));
  EXPECT_EQ(f.call("listen", {{"event", "a"}, {"target", {{"kind", "Planet"}}}, {"handler", 1}}),
            R(false, "invalid args `target` for command `plugin:event|listen`: unknown target "
                     "kind \"Planet\"; expected Any, AnyLabel, App, Window, Webview or "
                     "WebviewWindow"));
  EXPECT_EQ(f.call("emit", json::object()),
            R(false, "invalid args `event` for command `plugin:event|emit`: command "
                     "plugin:event|emit missing required key event"));
  EXPECT_EQ(f.call("emit_to", {{"event", "a"}}),
            R(false, "invalid args `target` for command `plugin:event|emit_to`: command "
                     "plugin:event|emit_to missing required key target"));
  // A null target is refused, and so is an unlisten without an eventId.
  EXPECT_EQ(f.call("emit_to", {{"event", "a"}, {"target", nullptr}}).first, false);
  EXPECT_EQ(f.call("unlisten", {{"event", "a"}}).first, false);
  EXPECT_EQ(f.bus->listener_count(), 0u);
}

}  // namespace
}  // namespace desk::plugins
