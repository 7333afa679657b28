// Round trips of a trivial command from a page through the real command
// bridge, against a bare custom-scheme handler of the bench's own in the same
// kind of web view that answers the same bytes. Then, in Tarnwick's own
// context, a granted plug-in command (plugin:app|version, through the access
// decision and the app module) against an application command of the same
// name length and answer. Prints the times and the ratios. Run under a
// display (xvfb-run -a bench_bridge).
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desk/app.h"
#include "desk/gtk/gobject_ptr.h"
#include "src/context/context.h"
#include "tests/fixtures/shell_app_support.h"
#include "tests/fixtures/shell_http_server.h"

namespace {

// Total calls a run stands for. Each page scales its best block by this over kBlock: 10000 / 200 =
// 50. The module comparison gives each of its two commands half, 5000.
constexpr int kRoundTrips = 10000;
// The calls of one timed block.
constexpr int kBlock = 200;

// The query string picks the path. "?bridge" goes through `invoke`, and any other value POSTs to
// the bench scheme. ROUND_TRIPS and BLOCK are placeholders that `serve` replaces before the page
// is sent. The result, or the error, is always POSTed to /result on the page's own HTTP origin.
const char* const kPage = R"html(<!doctype html><html><body><script>
const mode = location.search.slice(1);
async function once() {
  if (mode === 'bridge') return __TWK_INTERNALS__.invoke('ping');
  const r = await fetch('bench://localhost/ping', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({}) });
  const value = JSON.parse(await r.text());
  if (r.status !== 200) throw value;
  return value;
}
// The calls are timed in blocks; the best block, scaled to all the calls,
// is the figure: a busy machine slows some blocks, and the best is the
// nearest to what the calls themselves cost.
(async () => {
  let error = null, ms = 0;
  try {
    for (let i = 0; i < 200; i++) await once();
    let best = 1e300;
    for (let done = 0; done < ROUND_TRIPS; done += BLOCK) {
      const start = performance.now();
      for (let i = 0; i < BLOCK; i++) {
        if (await once() !== 'pong') throw 'wrong answer';
      }
      best = Math.min(best, performance.now() - start);
    }
    ms = best * ROUND_TRIPS / BLOCK;
  } catch (e) { error = String(e); }
  await fetch('/result', { method: 'POST', body: JSON.stringify({ ms, error }) });
})();
</script></body></html>)html";

// The mutex guards `value` between the server's handler, which fills it, and `ready()`, which the
// waiting loop polls until the page has posted.
struct Result {
  std::mutex mutex;
  std::optional<nlohmann::json> value;
  bool ready() {
    std::lock_guard lock(mutex);
    return value.has_value();
  }
};

// The placeholders are replaced once, up front. The page is captured by value, but `result` by
// reference, so the Result must outlive the server. Every request other than POST /result gets the
// page, whatever its path or query.
shell_test::HttpServer::Handler serve(Result& result) {
  std::string page = kPage;
  // 11 is the length of "ROUND_TRIPS". The loop replaces every occurrence, and it ends only
  // because the replacement digits never contain the placeholder.
  for (std::size_t at; (at = page.find("ROUND_TRIPS")) != std::string::npos;)
    page.replace(at, 11, std::to_string(kRoundTrips));
  for (std::size_t at; (at = page.find("BLOCK")) != std::string::npos;)
    page.replace(at, 5, std::to_string(kBlock));
  return [page, &result](const shell_test::HttpRequest& request) {
    if (request.method == "POST" && request.path == "/result") {
      std::lock_guard lock(result.mutex);
      // Parsing without exceptions turns a malformed body into a discarded value. That value is
      // not an object, so `report` rejects it.
      result.value = nlohmann::json::parse(request.body, nullptr, false);
      return shell_test::HttpResponse{200, "text/plain", "ok"};
    }
    return shell_test::HttpResponse{200, "text/html", page};
  };
}

// `value` must already be set. It is dereferenced unchecked, so callers may use this only after
// the run ended because `ready()` held. For example, 500 ms over 10000 calls prints 500 * 1000 /
// 10000 = 50 us per call.
double report(Result& result, const char* name) {
  const nlohmann::json& v = *result.value;
  // The page posts `error: null` on success and a string when a call threw or answered wrongly.
  if (!v.is_object() || !v["error"].is_null()) {
    std::fprintf(stderr, "%s: the page failed: %s\n", name, v.dump().c_str());
    std::exit(1);
  }
  double ms = v["ms"].get<double>();
  std::printf("%-28s %9.1f ms  %7.1f us per call\n", name, ms, ms * 1000 / kRoundTrips);
  return ms;
}

double run_bridge() {
  Result result;
  shell_test::HttpServer server(serve(result));
  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.bench-bridge";
  context.configuration.app.windows.push_back(shell_test::blank_window());
  desk::CommandGrant grant;
  grant.origin.kind = desk::CallOrigin::Kind::Remote;
  // The compiled pattern and its text are given the same string.
  grant.origin.url_pattern = desk::UrlPattern::compile("http://127.0.0.1:*");
  grant.origin.pattern_text = "http://127.0.0.1:*";
  grant.window_patterns.push_back(*desk::LabelPattern::compile("main"));
  context.access.capability.allowed_grants["ping"].push_back(grant);

  desk::Builder builder;
  // Returning false for any other command means this handler claims only `ping`.
  builder.invoke_handler([](desk::App&, desk::Call& call) {
    if (call.command() != "ping") return false;
    // The argument is raw JSON text, the string "pong", which is what the page's `!== 'pong'`
    // check expects.
    call.resolve(std::string("\"pong\""));
    return true;
  });
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  // `exit_when` is declared outside the setup, so it outlives it. It ends the run once the page
  // has posted, or after ten minutes.
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    app.window("main")->navigate(server.origin() + "/?bridge");
    app.window("main")->show();
    exit_when = std::make_unique<shell_test::ExitWhen>(
        app, [&] { return result.ready(); }, std::chrono::minutes(10));
    return std::nullopt;
  });
  std::string error;
  auto app = builder.build(std::move(context), error);
  if (!app) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  // A nonzero return is taken as the ten-minute limit having been reached.
  if (app->run([](desk::App&, desk::RunEvent) {}) != 0) {
    std::fprintf(stderr, "bridge run timed out\n");
    std::exit(1);
  }
  // `exit_when` was built on the app, so it is reset before the app is. The server and the result
  // stay alive for `report`.
  exit_when.reset();
  app.reset();
  return report(result, "desk bridge");
}

// The peer: the least a custom-scheme handler has to do to answer the same
// request with the same bytes.
void on_bench_request(WebKitURISchemeRequest* request, gpointer) {
  // The body is drained in 4096-byte reads until the stream returns 0 or -1, so the peer consumes
  // the request as a real handler would.
  if (auto body = desk::gtk::adopt(webkit_uri_scheme_request_get_http_body(request))) {
    char buffer[4096];
    while (g_input_stream_read(body.get(), buffer, sizeof buffer, nullptr, nullptr) > 0) {
    }
  }
  // The answer has static storage because the memory stream is given no destroy function and does
  // not copy the data. `sizeof kAnswer - 1` drops the terminating NUL: 7 - 1 = 6 bytes.
  static const char kAnswer[] = "\"pong\"";
  auto stream =
      desk::gtk::adopt(g_memory_input_stream_new_from_data(kAnswer, sizeof kAnswer - 1, nullptr));
  auto response =
      desk::gtk::adopt(webkit_uri_scheme_response_new(stream.get(), sizeof kAnswer - 1));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  if (const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr)
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", origin);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes `headers`
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The same page, loaded with "?bare" so it takes the fetch path. It runs in a plain GTK window
// with an ephemeral web context that has no bridge, only the bench scheme.
double run_bare() {
  Result result;
  shell_test::HttpServer server(serve(result));
  auto owned_context = desk::gtk::adopt(webkit_web_context_new_ephemeral());
  WebKitWebContext* context = owned_context.get();
  webkit_web_context_register_uri_scheme(context, "bench", on_bench_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(context), "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (server.origin() + "/?bare").c_str());
  std::unique_ptr<GMainLoop, void (*)(GMainLoop*)> owned_loop(g_main_loop_new(nullptr, FALSE),
                                                              g_main_loop_unref);
  GMainLoop* loop = owned_loop.get();
  struct Wait {
    Result* result;
    GMainLoop* loop;
  } wait{&result, loop};
  // Polls every 20 ms and quits the loop once the page has posted. `wait` lives on this stack
  // frame until `g_main_loop_run` returns.
  g_timeout_add(20, [](gpointer data) -> gboolean {
    auto* w = static_cast<Wait*>(data);
    if (!w->result->ready()) return G_SOURCE_CONTINUE;
    g_main_loop_quit(w->loop);
    return G_SOURCE_REMOVE;
  }, &wait);
  g_main_loop_run(loop);
  // Destroying the window takes the view with it before the next round builds another.
  gtk_widget_destroy(window);
  return report(result, "bare custom-scheme handler");
}

// The page times both commands in alternating blocks, so neither gets all
// of a warm or a cold machine; the best block of each, scaled to all the
// calls, counts.
const char* const kComparePage = R"html(<!doctype html><html><body><script>
const I = window.__TWK_INTERNALS__;
async function block(command) {
  const start = performance.now();
  for (let i = 0; i < ROUND_TRIPS; i++)
    if (await I.invoke(command) !== '1.1.0') throw command + ': wrong answer';
  return performance.now() - start;
}
(async () => {
  let error = null, plugin = 1e300, own = 1e300;
  try {
    for (let i = 0; i < 200; i++) { await I.invoke('plugin:app|version'); await I.invoke('OWN'); }
    for (let round = 0; round < ROUNDS; round++) {
      plugin = Math.min(plugin, await block('plugin:app|version'));
      own = Math.min(own, await block('OWN'));
    }
    plugin *= ROUNDS;
    own *= ROUNDS;
  } catch (e) { error = String(e); }
  await fetch('/result', { method: 'POST', body: JSON.stringify({ plugin, own, error }) });
})();
</script></body></html>)html";

// An application command with a name as long as "plugin:app|version".
constexpr std::string_view kOwnCommand = "app_version_lookup";

// The plug-in command and the application command are timed in alternating blocks within one app
// built from Tarnwick's own context.
void run_module_vs_command() {
  Result result;
  std::string page = kComparePage;
  // ROUND_TRIPS occurs once in this page and becomes the block size, 200 calls. ROUNDS becomes
  // 10000 / 2 / 200 = 25, so each command makes 25 * 200 = 5000 timed calls.
  page.replace(page.find("ROUND_TRIPS"), 11, std::to_string(kBlock));
  for (std::size_t at; (at = page.find("ROUNDS")) != std::string::npos;)
    page.replace(at, 6, std::to_string(kRoundTrips / 2 / kBlock));
  // Both 'OWN' literals become "app_version_lookup". The lowercase `own` variable is not matched,
  // since find is case-sensitive.
  for (std::size_t at; (at = page.find("OWN")) != std::string::npos;)
    page.replace(at, 3, kOwnCommand);
  shell_test::HttpServer server([&](const shell_test::HttpRequest& request) {
    if (request.method == "POST" && request.path == "/result") {
      std::lock_guard lock(result.mutex);
      result.value = nlohmann::json::parse(request.body, nullptr, false);
      return shell_test::HttpResponse{200, "text/plain", "ok"};
    }
    return shell_test::HttpResponse{200, "text/html", page};
  });

  desk::Builder builder;
  builder.invoke_handler([](desk::App&, desk::Call& call) {
    if (call.command() != kOwnCommand) return false;
    // The answer is a JSON value here, not raw text. It is the same "1.1.0" the page expects from
    // plugin:app|version, so both commands answer alike.
    call.resolve(nlohmann::json("1.1.0"));
    return true;
  });
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    app.window("main")->navigate(server.origin() + "/");
    app.window("main")->show();
    exit_when = std::make_unique<shell_test::ExitWhen>(
        app, [&] { return result.ready(); }, std::chrono::minutes(10));
    return std::nullopt;
  });
  std::string error;
  // Unlike `run_bridge`, no grant is added by hand. The plug-in's access decision is whatever the
  // app context built here makes it.
  auto app = builder.build(twk::build_app_context(twk::embedded_assets()), error);
  if (!app) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  if (app->run([](desk::App&, desk::RunEvent) {}) != 0) {
    std::fprintf(stderr, "module run timed out\n");
    std::exit(1);
  }
  exit_when.reset();
  app.reset();
  const nlohmann::json& v = *result.value;
  if (!v.is_object() || !v["error"].is_null()) {
    std::fprintf(stderr, "the page failed: %s\n", v.dump().c_str());
    std::exit(1);
  }
  // Each figure is already best block times ROUNDS, the time for 5000 calls. For example, 500 ms
  // over 5000 calls gives 100 us per call.
  double plugin = v["plugin"].get<double>(), own = v["own"].get<double>();
  int calls = kRoundTrips / 2;
  std::printf("%d round trips each, in Tarnwick's context\n", calls);
  std::printf("%-28s %9.1f ms  %7.1f us per call\n", "plugin:app|version", plugin,
              plugin * 1000 / calls);
  std::printf("%-28s %9.1f ms  %7.1f us per call\n", "application command", own,
              own * 1000 / calls);
  std::printf("ratio plug-in / application command: %.3f (goal: at most 1.05)\n", plugin / own);
}

}  // namespace

int main() {
  shell_test::private_home();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "needs a display (try xvfb-run -a)\n");
    return 1;
  }
  std::printf("%d round trips of a trivial command from the page, timed in blocks of %d; the\n"
              "best block of a run, scaled to all its calls, is its figure\n",
              kRoundTrips, kBlock);
  // Three rounds, alternating, so neither side gets all of a warm or a cold
  // machine; the best time of each counts.
  double bare = 1e300, bridge = 1e300;
  // The bare and bridge runs alternate, each round building a fresh server and view. The minimum
  // of each side is kept.
  for (int round = 0; round < 3; ++round) {
    bare = std::min(bare, run_bare());
    bridge = std::min(bridge, run_bridge());
  }
  // For example, a bridge at 600 ms against a bare handler at 550 ms prints 1.09.
  std::printf("ratio bridge / bare: %.2f (goal: at most 1.1)\n", bridge / bare);
  run_module_vs_command();
  return 0;
}
