// The command bridge under attack from the frames of a page: requests that
// no page script would send, from a cross-origin iframe, a sandboxed iframe
// and the page itself, and bodies far larger than any call's arguments.
// The program must keep running and keep answering the main page.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "desk/app.h"
#include "tests/fixtures/shell_app_support.h"
#include "tests/fixtures/shell_http_server.h"

namespace {

using nlohmann::json;
using shell_test::HttpRequest;
using shell_test::HttpResponse;
using shell_test::HttpServer;

// Requests the page side never sends: a name that is not UTF-8 with bodies
// that are no JSON object. Each settles one way or another; what matters is
// that the program is still there afterwards.
const char* const kAttack = R"js(
async function attack() {
  const bodies = ['x', '[1,2]', '', 'x'.repeat(1024 * 1024)];
  const names = ['%FF', '%C0%AF', '%ED%A0%80', 'plugin%3A%FF%7C%FF', '%FF%FE%00'];
  let settled = 0;
  for (const name of names)
    for (const body of bodies) {
      try { await fetch('ipc://localhost/' + name, { method: 'POST', mode: 'no-cors', body }); }
      catch (e) {}
      settled++;
    }
  return settled;
}
async function whoami(args) {
  try { return { ok: true, value: await __TWK_INTERNALS__.invoke('whoami', args) }; }
  catch (e) { return { ok: false, value: e instanceof TypeError ? 'TypeError' : e }; }
}
// The arguments of a call with a 100 MB body, made before the call is sent:
// frames share the page's script thread, and building them there is not
// what is measured.
function big_body() { return '{"pad":"' + 'x'.repeat(100 * 1024 * 1024) + '"}'; }
async function send_big(body) {
  const r = await fetch('ipc://localhost/whoami',
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  const value = await r.json();
  return r.status === 200 ? { ok: true, value } : { ok: false, value };
}
)js";

// A frame: attacks, asks who it is, and on the parent's word sends one call
// with a 100 MB body.
const char* const kFramePage = R"html(<!doctype html>
<html><body><script>
ATTACK
let body;
window.addEventListener('message', async (event) => {
  if (event.data === 'prepare') {
    body = big_body();
    parent.postMessage({ frame: FRAME_NAME, prepared: true }, '*');
  }
  if (event.data !== 'big') return;
  const pending = send_big(body);
  parent.postMessage({ frame: FRAME_NAME, started: true }, '*');
  parent.postMessage({ frame: FRAME_NAME, big: await pending }, '*');
});
(async () => {
  const settled = await attack();
  parent.postMessage({ frame: FRAME_NAME, settled, whoami: await whoami() }, '*');
})();
</script></body></html>)html";

const char* const kTopPage = R"html(<!doctype html>
<html><body>
<iframe id="cross" src="CROSS_URL"></iframe>
<iframe id="sandboxed" sandbox="allow-scripts" src="SANDBOXED_URL"></iframe>
<script>
ATTACK
const results = {};
const waiters = {};
function next(frame, key) {
  return new Promise((resolve) => { waiters[frame + '.' + key] = resolve; });
}
window.addEventListener('message', (event) => {
  const m = event.data;
  for (const key of Object.keys(m))
    if (key !== 'frame' && waiters[m.frame + '.' + key]) waiters[m.frame + '.' + key](m[key]);
});
// The slowest of a few small calls made while `busy` is unsettled.
async function slowest_call_during(busy) {
  let done = false;
  busy.then(() => { done = true; }, () => { done = true; });
  let slowest = 0, calls = 0;
  while (calls < 5 || (!done && calls < 200)) {
    const t0 = performance.now();
    await __TWK_INTERNALS__.invoke('whoami');
    slowest = Math.max(slowest, performance.now() - t0);
    calls++;
    await new Promise((r) => setTimeout(r, 10));
  }
  return slowest;
}
async function main() {
  const cross = { settled: next('cross', 'settled'), whoami: next('cross', 'whoami') };
  const sandboxed = { settled: next('sandboxed', 'settled'), whoami: next('sandboxed', 'whoami') };
  results.own_settled = await attack();
  results.cross_settled = await cross.settled;
  results.cross_whoami = await cross.whoami;
  results.sandboxed_settled = await sandboxed.settled;
  results.sandboxed_whoami = await sandboxed.whoami;
  results.after_attacks = await whoami();

  const cross_window = document.getElementById('cross').contentWindow;
  const prepared = next('cross', 'prepared');
  cross_window.postMessage('prepare', '*');
  await prepared;
  const big_from_frame = next('cross', 'big');
  const started = next('cross', 'started');
  cross_window.postMessage('big', '*');
  await started;
  results.slowest_during_frame_big = await slowest_call_during(big_from_frame);
  results.frame_big = await big_from_frame;

  const own_body = big_body();
  const own_big = send_big(own_body);
  results.slowest_during_own_big = await slowest_call_during(own_big);
  results.own_big = await own_big;
  results.after_big = await whoami();
  await fetch('/result', { method: 'POST', body: JSON.stringify(results) });
}
main();
</script>
</body></html>)html";

std::string replaced(std::string text, std::string_view key, std::string_view value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

TEST(BridgeAttack, HostileFramesNeitherEndNorStallTheProgram) {
  shell_test::private_home();
  std::mutex mutex;
  std::optional<json> result;
  auto page_server = [&](std::string page) {
    return [&mutex, &result, page = std::move(page)](const HttpRequest& request) {
      if (request.method == "POST" && request.path == "/result") {
        std::lock_guard lock(mutex);
        result = json::parse(request.body, nullptr, false);
        return HttpResponse{200, "text/plain", "ok"};
      }
      return HttpResponse{200, "text/html; charset=utf-8", page};
    };
  };
  const std::string frame = replaced(kFramePage, "ATTACK", kAttack);
  // Reached as localhost, this server is another origin than the top page.
  HttpServer cross_server(page_server(replaced(frame, "FRAME_NAME", "'cross'")));
  HttpServer sandboxed_server(page_server(replaced(frame, "FRAME_NAME", "'sandboxed'")));
  std::string top = replaced(kTopPage, "ATTACK", kAttack);
  top = replaced(top, "CROSS_URL", "http://localhost:" + std::to_string(cross_server.port()) + "/");
  top = replaced(top, "SANDBOXED_URL", sandboxed_server.origin() + "/");
  HttpServer top_server(page_server(top));

  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.bridge-attack-test";
  context.configuration.app.windows.push_back(shell_test::blank_window());
  // Some grant must admit the main page for the application's own commands.
  context.access.capability.allowed_grants["plugin:demo|x"].push_back(shell_test::loopback_grant());

  desk::Builder builder;
  builder.invoke_handler([](desk::App&, desk::Call& call) {
    if (call.command() != "whoami") return false;
    call.resolve(json(call.source().origin));
    return true;
  });
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  shell_test::show_main_until(builder, top_server.origin() + "/", [&] {
    std::lock_guard lock(mutex);
    return result.has_value();
  }, exit_when);
  int code = shell_test::run_app(builder, std::move(context), exit_when);
  ASSERT_EQ(code, 0) << "the page did not report back in time";

  json r = *result;
  auto ok = [](const json& v) { return json{{"ok", true}, {"value", v}}; };
  auto err = [](const json& v) { return json{{"ok", false}, {"value", v}}; };
  for (const char* key : {"own_settled", "cross_settled", "sandboxed_settled"})
    EXPECT_EQ(r[key], 20) << key;
  EXPECT_EQ(r["cross_whoami"], err("Command whoami not allowed by ACL"));
  EXPECT_EQ(r["sandboxed_whoami"], err("Command whoami not allowed by ACL"));
  EXPECT_EQ(r["after_attacks"], ok(top_server.origin()));

  EXPECT_EQ(r["frame_big"], err("Command whoami not allowed by ACL"));
  EXPECT_EQ(r["own_big"], err("the arguments of command whoami are larger than 16 MiB"));
  EXPECT_EQ(r["after_big"], ok(top_server.origin()));
  // How long the main page's small calls took while a 100 MB body was on
  // its way (a body read whole on the main thread held them for seconds).
  // Most of what is left is the web engine moving the body between its
  // processes, which the page's own frames wait for too.
  std::printf("slowest small call during a refused 100 MB call: %.0f ms, during an own one: "
              "%.0f ms\n",
              r["slowest_during_frame_big"].get<double>(),
              r["slowest_during_own_big"].get<double>());
}

}  // namespace
