// Every kind of body a page can give fetch and XMLHttpRequest, sent raw to
// the command bridge: each gets one readable answer (or the engine's own
// refusal) and the program keeps answering. A command that echoes its
// arguments shows that a body arrives whole, also one too large to be read
// in the turn it came in.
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

// KINDS names the bodies to send; each is sent with fetch and with XHR and
// its answer posted as {status, text}, or {threw} when the engine refused
// to send it.
const char* const kPage = R"html(<!doctype html>
<html><body><script>
const bytes = (text) => new TextEncoder().encode(text);
const all = {
  string: () => '{"kind":"string"}',
  array_buffer: () => bytes('{"kind":"array_buffer"}').buffer,
  typed_array: () => bytes('{"kind":"typed_array"}'),
  data_view: () => new DataView(bytes('{"kind":"data_view"}').buffer),
  form_data: () => { const f = new FormData(); f.append('kind', 'form_data'); return f; },
  url_search_params: () => new URLSearchParams('kind=url_search_params'),
  stream: () => new ReadableStream({ start(c) { c.enqueue(bytes('{}')); c.close(); } }),
  large: () => '{"pad":"' + 'x'.repeat(300 * 1024) + '"}',
  blob: () => new Blob(['{"kind":"blob"}']),
  empty_blob: () => new Blob([]),
  typed_blob: () => new Blob(['{"kind":"typed_blob"}'], { type: 'application/json' }),
  file: () => new File(['{"kind":"file"}'], 'args.json'),
  megabyte_blob: () => new Blob(['x'.repeat(1024 * 1024)]),
  form_data_blob: () => { const f = new FormData(); f.append('kind', new Blob(['x'])); return f; },
};
async function by_fetch(body) {
  try {
    const r = await fetch('ipc://localhost/echo_body', { method: 'POST', body, duplex: 'half' });
    return { status: r.status, text: await r.text() };
  } catch (e) { return { threw: e.name }; }
}
function by_xhr(body) {
  return new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open('POST', 'ipc://localhost/echo_body');
    x.onload = () => resolve({ status: x.status, text: x.responseText });
    x.onerror = () => resolve({ threw: 'error' });
    x.send(body);
  });
}
(async () => {
  const results = {};
  for (const kind of KINDS) {
    results['fetch ' + kind] = await by_fetch(all[kind]());
    results['xhr ' + kind] = await by_xhr(all[kind]());
  }
  results.after = await __TWK_INTERNALS__.invoke('echo_body', { still: 'here' });
  await fetch('/result', { method: 'POST', body: JSON.stringify(results) });
})();
</script></body></html>)html";

// Sends the bodies `kinds` (a JavaScript array) and returns what the page
// saw, or null when it did not report back.
json send_bodies(const std::string& kinds) {
  shell_test::private_home();
  std::mutex mutex;
  std::optional<json> result;
  std::string page = kPage;
  page.replace(page.find("KINDS"), 5, kinds);
  HttpServer server([&](const HttpRequest& request) {
    if (request.method == "POST" && request.path == "/result") {
      std::lock_guard lock(mutex);
      result = json::parse(request.body, nullptr, false);
      return HttpResponse{200, "text/plain", "ok"};
    }
    return HttpResponse{200, "text/html; charset=utf-8", page};
  });

  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.bridge-body-test";
  context.configuration.app.windows.push_back(shell_test::blank_window());
  context.access.capability.allowed_grants["plugin:demo|x"].push_back(shell_test::loopback_grant());
  desk::Builder builder;
  builder.invoke_handler([](desk::App&, desk::Call& call) {
    if (call.command() != "echo_body") return false;
    call.resolve(call.args());
    return true;
  });
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  shell_test::show_main_until(builder, server.origin() + "/", [&] {
    std::lock_guard lock(mutex);
    return result.has_value();
  }, exit_when);
  if (shell_test::run_app(builder, std::move(context), exit_when) != 0) return nullptr;
  return *result;
}

json answer(int status, const json& value) { return {{"status", status}, {"text", value.dump()}}; }

TEST(BridgeBody, EveryBodyTheEngineHandsOverIsAnswered) {
  json r = send_bodies(
      "['string', 'array_buffer', 'typed_array', 'data_view', 'form_data', "
      "'url_search_params', 'stream', 'large']");
  ASSERT_FALSE(r.is_null()) << "the page did not report back in time";

  const json not_json = answer(400, "the arguments of command echo_body are not valid JSON");
  const std::pair<const char*, json> expected[] = {
      {"fetch string", answer(200, {{"kind", "string"}})},
      {"xhr string", answer(200, {{"kind", "string"}})},
      {"fetch array_buffer", answer(200, {{"kind", "array_buffer"}})},
      {"xhr array_buffer", answer(200, {{"kind", "array_buffer"}})},
      {"fetch typed_array", answer(200, {{"kind", "typed_array"}})},
      {"xhr typed_array", answer(200, {{"kind", "typed_array"}})},
      {"fetch data_view", answer(200, {{"kind", "data_view"}})},
      {"xhr data_view", answer(200, {{"kind", "data_view"}})},
      // Multipart and form-encoded bodies are read and found not to be
      // JSON.
      {"fetch form_data", not_json},
      {"xhr form_data", not_json},
      {"fetch url_search_params", not_json},
      {"xhr url_search_params", not_json},
      // The engine does not upload a stream; XHR sends its text instead.
      {"fetch stream", {{"threw", "NotSupportedError"}}},
      {"xhr stream", not_json},
      // More than is read in the turn it came in: the rest follows in
      // chunks, and the whole is parsed off the main thread.
      {"fetch large", answer(200, {{"pad", std::string(300 * 1024, 'x')}})},
      {"xhr large", answer(200, {{"pad", std::string(300 * 1024, 'x')}})},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(r.contains(key));
    EXPECT_EQ(r[key], value);
  }
  EXPECT_EQ(r["after"], json({{"still", "here"}}));
}

// A body holding a Blob or File: the engine cannot hand it over in the
// application's process (it would end the program), so the bridge refuses
// it with a readable text and goes on answering.
TEST(BridgeBody, BlobAndFileBodiesAreAnswered) {
  json r = send_bodies(
      "['blob', 'empty_blob', 'typed_blob', 'file', 'megabyte_blob', 'form_data_blob']");
  ASSERT_FALSE(r.is_null()) << "the page did not report back in time";
  for (const char* kind :
       {"blob", "empty_blob", "typed_blob", "file", "megabyte_blob", "form_data_blob"}) {
    for (const char* way : {"fetch ", "xhr "}) {
      std::string key = std::string(way) + kind;
      SCOPED_TRACE(key);
      ASSERT_TRUE(r.contains(key));
      // XHR sends a Blob to a scheme of the application's own as no body
      // at all (or not at all): the answer is the one for that.
      if (std::string(way) == "xhr ") {
        EXPECT_TRUE(r[key].contains("status") || r[key].contains("threw")) << r[key].dump();
        continue;
      }
      EXPECT_EQ(r[key]["status"], 400);
      EXPECT_NE(r[key].value("text", "").find("came as a Blob or File"), std::string::npos)
          << r[key].dump();
    }
  }
  EXPECT_EQ(r["after"], json({{"still", "here"}}));
}

}  // namespace
