// The command bridge in a real web view: a page served from 127.0.0.1 calls
// window.__TWK_INTERNALS__.invoke, and so does an iframe from another
// origin; both post what they got back to the server that served them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/app.h"
#include "tests/fixtures/shell_app_support.h"
#include "tests/fixtures/shell_http_server.h"

namespace {

using nlohmann::json;
using shell_test::HttpRequest;
using shell_test::HttpResponse;
using shell_test::HttpServer;

// Every call of `calls` as {ok, value}, raw fetches as {status, value}.
const char* const kTopPage = R"html(<!doctype html>
<html><body>
<iframe id="frame"></iframe>
<iframe id="other"></iframe>
<script>
CALL_HELPER
async function raw(body) {
  const r = await fetch('ipc://localhost/echo',
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  return { status: r.status, value: await r.json() };
}
async function main() {
  const results = {};
  const calls = {
    echo: ['echo', { text: 'hi there' }],
    echo_unicode: ['echo', { text: 'Grüße / ? & #' }],
    unknown: ['no_such_command'],
    declined: ['decline', {}],
    missing: ['echo', {}],
    no_args: ['echo'],
    wrong_type: ['echo', { text: 5 }],
    null_value: ['echo', { text: null }],
    twice: ['twice', {}],
    worker: ['worker', { text: 'from a worker' }],
    silent: ['silent', {}],
    plugin_unknown: ['plugin:shell|no_such', {}],
    plugin_malformed: ['plugin:shell', {}],
    refused: ['forbidden', {}],
    whoami: ['whoami', {}],
  };
  for (const [key, [command, args]] of Object.entries(calls))
    results[key] = await call(command, args);
  // A function the page registers, run by the shell from a worker thread,
  // twice; registered as once, it runs only the first time.
  results.callback = await new Promise((resolve) => {
    const seen = [];
    const id = __TWK_INTERNALS__.callback((v) => seen.push(v), true);
    __TWK_INTERNALS__.invoke('call_me', { id, times: 2 })
        .then(() => setTimeout(() => resolve(seen), 200));
  });
  results.uncallback = await new Promise((resolve) => {
    let runs = 0;
    const id = __TWK_INTERNALS__.callback(() => runs++);
    __TWK_INTERNALS__.uncallback(id);
    __TWK_INTERNALS__.invoke('call_me', { id, times: 1 })
        .then(() => setTimeout(() => resolve(runs), 200));
  });
  results.body_array = await raw('[1,2]');
  results.body_number = await raw('5');
  results.body_bad_json = await raw('{"text":');
  results.internals_fixed = (() => {
    try { window.__TWK_INTERNALS__ = null; } catch (e) {}
    try { delete window.__TWK_INTERNALS__; } catch (e) {}
    return typeof window.__TWK_INTERNALS__.invoke === 'function';
  })();
  await fetch('/result', { method: 'POST', body: JSON.stringify(results) });
}
document.getElementById('frame').src = 'FRAME_URL';
document.getElementById('other').src = 'OTHER_URL';
main();
</script>
</body></html>)html";

const char* const kFramePage = R"html(<!doctype html>
<html><body><script>
(async () => {
  let result;
  try { result = { ok: true, value: await __TWK_INTERNALS__.invoke('whoami') }; }
  catch (e) { result = { ok: false, value: e instanceof TypeError ? 'TypeError' : e }; }
  await fetch('/result', { method: 'POST', body: JSON.stringify(result) });
})();
</script></body></html>)html";

// A grant for remote callers whose URL matches `origin_pattern`, in windows labelled "main".
// pattern_text keeps the pattern as written, next to the compiled form.
desk::CommandGrant grant_for(std::string_view origin_pattern) {
  desk::CommandGrant grant;
  grant.origin.kind = desk::CallOrigin::Kind::Remote;
  grant.origin.url_pattern = desk::UrlPattern::compile(origin_pattern);
  grant.origin.pattern_text = std::string(origin_pattern);
  grant.window_patterns.push_back(*desk::LabelPattern::compile("main"));
  return grant;
}

// Written by test_handler and read by the test after run_app returns. The mutex is held around
// every access because the handler may be called from more than one thread.
struct Recorder {
  std::mutex mutex;
  // One entry per whoami call that reaches the handler.
  std::vector<desk::CallSource> whoami_sources;
  // Counts every call that reaches the handler, including the ones it declines by returning false.
  int handler_calls = 0;
  // Must stay 0, since the denied grant stops "forbidden" before the handler.
  int forbidden_seen = 0;
};

// Collects one JSON result posted to `/result` of a server.
struct Collected {
  std::mutex mutex;
  std::optional<json> value;
  // Polled by the ExitWhen condition while the app runs.
  bool ready() {
    std::lock_guard lock(mutex);
    return value.has_value();
  }
};

// A POST to /result stores the parsed body. With exceptions off, malformed JSON is stored as a
// discarded value rather than throwing. Any other request gets `page`.
HttpServer::Handler serve(std::string page, Collected& collected) {
  return [page = std::move(page), &collected](const HttpRequest& request) {
    if (request.method == "POST" && request.path == "/result") {
      std::lock_guard lock(collected.mutex);
      collected.value = json::parse(request.body, nullptr, false);
      return HttpResponse{200, "text/plain", "ok"};
    }
    return HttpResponse{200, "text/html; charset=utf-8", page};
  };
}

// Returns true when it has taken the call, whether it replied now, will reply later or will never
// reply. Returning false makes the page see "Command <name> not found", as for no_such_command and
// decline.
bool test_handler(Recorder& recorder, desk::App& app, desk::Call& call) {
  {
    std::lock_guard lock(recorder.mutex);
    ++recorder.handler_calls;
    // Counted before any dispatch, so a refused call that slipped through would still show up
    // here.
    if (call.command() == "forbidden") ++recorder.forbidden_seen;
  }
  const std::string& name = call.command();
  std::string error;
  if (name == "echo") {
    std::string text;
    // decode fails on a missing key, a null or a non-string. The page sees this error after a
    // prefix naming the key and the command, as the expectations below show.
    if (!call.decode("text", text, error)) {
      call.reject(error);
      return true;
    }
    call.resolve(json(text));
    return true;
  }
  if (name == "whoami") {
    std::lock_guard lock(recorder.mutex);
    recorder.whoami_sources.push_back(call.source());
    call.resolve(json(call.source().origin));
    return true;
  }
  // Only the first reply reaches the page. The second resolve and the reject are dropped, and the
  // page gets ok("first").
  if (name == "twice") {
    call.resolve(json("first"));
    call.resolve(json("second"));
    call.reject("third");
    return true;
  }
  if (name == "worker") {
    // The Call moves into shared ownership so it outlives this handler and can be answered from a
    // task thread. Returning true tells the bridge that the reply comes later.
    auto moved = std::make_shared<desk::Call>(std::move(call));
    app.tasks().spawn([moved] {
      std::string text, err;
      if (moved->decode("text", text, err))
        moved->resolve(json(text + " thread"));
      else
        moved->reject(err);
    });
    return true;
  }
  if (name == "call_me") {
    std::int64_t id = 0, times = 0;
    if (!call.decode("id", id, error) || !call.decode("times", times, error)) {
      call.reject(error);
      return true;
    }
    auto moved = std::make_shared<desk::Call>(std::move(call));
    // Runs the page's callback `times` times in window "main". The payload holds U+2028, a literal
    // "</script>" and a lone 0xFF byte. The page receives U+2028 and "</script>" unchanged, and
    // the 0xFF byte as U+FFFD.
    app.tasks().spawn([&app, moved, id, times] {
      for (std::int64_t i = 0; i < times; ++i)
        app.run_callback("main", static_cast<std::uint64_t>(id),
                         json{{"run", i}, {"text", "line\xE2\x80\xA8" "sep </script> \xFF"}});
      // Resolves only after every run has been issued. The page waits a further 200 ms before
      // reading what its callback saw.
      moved->resolve(json(nullptr));
    });
    return true;
  }
  // The Call is dropped here, and the page gets "command silent ended without a reply".
  if (name == "silent") return true;  // dropped without a reply
  return false;
}

TEST(Bridge, PageAndIframeCallsGetExactlyOneReplyEach) {
  shell_test::private_home();
  Collected top_result, frame_result, other_result;
  HttpServer frame_server(serve(kFramePage, frame_result));
  // Reached as localhost, the same kind of server is an origin whose pages
  // may not read the bridge's answers.
  HttpServer other_server(serve(kFramePage, other_result));
  std::string other_origin = "http://localhost:" + std::to_string(other_server.port());
  std::string top_page = shell_test::with_call_helper(kTopPage);
  // 9 is the length of both "FRAME_URL" and "OTHER_URL".
  top_page.replace(top_page.find("FRAME_URL"), 9, frame_server.origin() + "/frame");
  top_page.replace(top_page.find("OTHER_URL"), 9, other_origin + "/frame");
  HttpServer top_server(serve(top_page, top_result));

  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.bridge-test";
  context.configuration.app.windows.push_back(shell_test::blank_window());
  context.access.capability.allowed_grants["plugin:shell|no_such"].push_back(
      grant_for("http://127.0.0.1:*"));
  // A denied grant for the same origin pattern, so "forbidden" is refused before the handler.
  context.access.capability.denied_grants["forbidden"].push_back(grant_for("http://127.0.0.1:*"));

  Recorder recorder;
  desk::Builder builder;
  // A plugin named "shell" with an empty command list, so plugin:shell|no_such finds no command.
  builder.plugin(desk::Plugin{"shell", {}});
  builder.invoke_handler(
      [&recorder](desk::App& app, desk::Call& call) { return test_handler(recorder, app, call); });
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  // Navigates and shows the main window, then lets the app end once all three pages have posted
  // their results. A nonzero code from run_app means they did not post in time.
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    desk::Window* window = app.window("main");
    if (!window) return "no main window";
    window->navigate(top_server.origin() + "/");
    window->show();
    exit_when = std::make_unique<shell_test::ExitWhen>(
        app, [&] { return top_result.ready() && frame_result.ready() && other_result.ready();
        });
    return std::nullopt;
  });

  int code = shell_test::run_app(builder, std::move(context), exit_when);
  ASSERT_EQ(code, 0) << "the pages did not report back in time";

  json top = *top_result.value;
  auto ok = [](const json& v) { return json{{"ok", true}, {"value", v}}; };
  auto err = [](const json& v) { return json{{"ok", false}, {"value", v}}; };
  EXPECT_EQ(top["echo"], ok("hi there"));
  EXPECT_EQ(top["echo_unicode"], ok("Grüße / ? & #"));
  EXPECT_EQ(top["unknown"], err("Command no_such_command not found"));
  EXPECT_EQ(top["declined"], err("Command decline not found"));
  EXPECT_EQ(top["missing"],
            err("invalid args `text` for command `echo`: command echo missing required key text"));
  // Calling with no arguments fails exactly as calling with an empty object.
  EXPECT_EQ(top["no_args"], top["missing"]);
  EXPECT_EQ(top["wrong_type"],
            err("invalid args `text` for command `echo`: invalid type: integer `5`, expected a "
                "string"));
  EXPECT_EQ(top["null_value"],
            err("invalid args `text` for command `echo`: invalid type: null, expected a string"));
  EXPECT_EQ(top["twice"], ok("first"));
  EXPECT_EQ(top["worker"], ok("from a worker thread"));
  EXPECT_EQ(top["silent"], err("command silent ended without a reply"));
  EXPECT_EQ(top["plugin_unknown"], err("Command plugin:shell|no_such not found"));
  EXPECT_EQ(top["plugin_malformed"], err("Command plugin:shell not allowed by ACL"));
  EXPECT_EQ(top["refused"], err("Command forbidden not allowed by ACL"));
  EXPECT_EQ(top["whoami"], ok(top_server.origin()));

  for (const char* key : {"body_array", "body_number", "body_bad_json"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(top[key]["status"], 400);
    ASSERT_TRUE(top[key]["value"].is_string());
  }
  EXPECT_EQ(top["body_array"]["value"],
            "the arguments of command echo must be a JSON object, not an array");
  EXPECT_EQ(top["body_number"]["value"],
            "the arguments of command echo must be a JSON object, not a number");
  EXPECT_EQ(top["body_bad_json"]["value"], "the arguments of command echo are not valid JSON");
  EXPECT_EQ(top["internals_fixed"], true);
  // Registered as once, so only run 0 of the two arrives.
  EXPECT_EQ(top["callback"],
            json::array({{{"run", 0}, {"text", "line\u2028sep </script> \uFFFD"}}}));
  // The callback was unregistered before call_me ran, so it ran 0 times.
  EXPECT_EQ(top["uncallback"], 0);

  EXPECT_EQ(*frame_result.value, ok(frame_server.origin()));
  // The access decision refuses that caller, and it can read why.
  EXPECT_EQ(*other_result.value, err("Command whoami not allowed by ACL"));

  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.forbidden_seen, 0) << "a refused call reached the handler";
  // One handler call per page call that passed the access decision (all of
  // `calls` but the three plug-in and refused ones, plus the iframe's).
  EXPECT_EQ(recorder.handler_calls, 14 + 1);
  ASSERT_EQ(recorder.whoami_sources.size(), 2u);
  // Both made in the one document the view showed.
  const std::uint64_t document = recorder.whoami_sources[0].document;
  EXPECT_NE(document, 0u);
  std::vector<desk::CallSource> expected{
      {"main", "main", top_server.origin(), document},
      {"main", "main", frame_server.origin(), document},
  };
  // The order in which the top page and the frame call whoami is not fixed, hence a permutation
  // check.
  EXPECT_TRUE(std::is_permutation(recorder.whoami_sources.begin(), recorder.whoami_sources.end(),
                                  expected.begin()));
}

}  // namespace
