// The start page, the real one from the asset table, in the real web view
// against a fixture server. The harness injects a script at document start
// that shortens the page's waits (its timers and its request time-out, by
// kScale) and reports what the page asked for and what it shows; the page
// itself is served unchanged.
//
// The page falls back to port 3000, so a fixture server binds it:
// TWK_USES_PORT_RANGE.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desk/app.h"
#include "desk/gtk/gobject_ptr.h"
#include "src/context/context.h"
#include "tests/fixtures/loopback_listener.h"
#include "tests/fixtures/shell_app_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kScale = 20;
constexpr const char* kStartPage = "twk://localhost/index.html";
constexpr const char* kFailureText =
    "Le serveur ne répond pas. Réessayez de lancer l'application ou contactez le support.";
constexpr const char* kPolicy =
    "default-src 'self' 'unsafe-inline' http://127.0.0.1:*; connect-src http://127.0.0.1:* ipc: "
    "http://ipc.localhost";

// Answers the status requests by `script` in turn, then `then` for good.
// kDrop closes the connection unanswered; kHang holds it past the page's
// (shortened) time-out before closing it.
constexpr int kDrop = 0;
constexpr int kHang = -1;

class StatusServer {
 public:
  StatusServer(std::uint16_t port, std::vector<int> script, int then = 200)
      : script_(std::move(script)), then_(then), listener_(port, [this](int fd) { answer(fd); }) {}

  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  void answer(int fd) {
    std::string head;
    std::size_t head_end;
    if (!test_net::read_head(fd, head, head_end)) return;
    std::string path = head.substr(head.find(' ') + 1);
    path.resize(path.find(' '));
    int status = 200;
    std::string type = "text/html", body = "<!doctype html><title>web app</title>";
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
      if (path == "/api/vault/status") {
        status = next_ < script_.size() ? script_[next_++] : then_;
        type = "application/json";
        body = R"({"ready":)" + std::string(status == 200 ? "true}" : "false}");
      }
    }
    if (status == kDrop) return;
    if (status == kHang) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2000 / kScale + 50));
      return;
    }
    // The page reads the answer from another origin (twk://localhost).
    test_net::send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                               "\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store"
                               "\r\nConnection: close\r\n\r\n" + body);
  }

  std::vector<int> script_;
  int then_;
  std::size_t next_ = 0;
  std::mutex mutex_;
  std::vector<std::string> paths_;
  test_net::LoopbackListener listener_;  // last: its thread uses the members above
};

// What the host's port look-up does in the page: `absent` leaves the page
// no script object (as this shell gives it), the others put one there.
std::string harness_script(const std::string& lookup) {
  return R"js((() => {
  const SCALE = )js" + std::to_string(kScale) + R"js(;
  const LOOKUP = )js" + Json(lookup).dump() + R"js(;
  const post = (what) => window.webkit.messageHandlers.harness.postMessage(
      JSON.stringify(Object.assign({page: location.href}, what)));
  post({loaded: true, history: history.length});

  const setTimeoutOriginal = window.setTimeout;
  window.setTimeout = function (fn, delay, ...rest) {
    post({delay: delay});
    return setTimeoutOriginal.call(window, fn, delay / SCALE, ...rest);
  };
  const timeout = Object.getOwnPropertyDescriptor(XMLHttpRequest.prototype, 'timeout');
  Object.defineProperty(XMLHttpRequest.prototype, 'timeout', {
    configurable: true,
    get() { return timeout.get.call(this) * SCALE; },
    set(value) { post({timeout: value}); timeout.set.call(this, value / SCALE); },
  });
  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    post({open: method + ' ' + url});
    return open.call(this, method, url, ...rest);
  };

  if (LOOKUP !== 'absent') {
    window.__TWK__ = {core: {invoke: async (command) => {
      post({invoke: command});
      if (LOOKUP === 'throws') throw 'no such command';
      return Number(LOOKUP);
    }}};
  }

  document.addEventListener('DOMContentLoaded', () => {
    const policy = document.querySelector('meta[http-equiv="Content-Security-Policy"]');
    post({title: document.title, policy: policy ? policy.content : null});
    const status = document.getElementById('status');
    if (!status) return;
    post({status: status.textContent});
    new MutationObserver(() => post({status: status.textContent}))
        .observe(status, {childList: true, characterData: true, subtree: true});
  });
})();)js";
}

struct PageRun {
  int code = -1;
  std::string url;          // where the window ended
  std::vector<Json> start;  // the start page's reports, in order
  std::vector<Json> after;  // the reports of the page it handed over to
  std::vector<int> delays, timeouts;
  std::vector<std::string> opened, invoked, statuses;
  int history_at_start = -1, history_after = -1;
  Json head;  // title and policy
};

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* messages = static_cast<std::vector<Json>*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  desk::gtk::GCharPtr text(jsc_value_to_string(value));
  messages->push_back(Json::parse(text.get(), nullptr, false));
}

// The web view somewhere inside `widget`, or none.
WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* view = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it && !view; it = it->next) view = find_view(GTK_WIDGET(it->data));
  g_list_free(children);
  return view;
}

WebKitWebView* view_of(const char* title) {
  WebKitWebView* view = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it && !view; it = it->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), title) == 0)
      view = find_view(GTK_WIDGET(it->data));
  g_list_free(toplevels);
  return view;
}

// Opens the start page in the main window with the harness and runs until
// the page has handed over to `handover` or shows its failure text, then a
// little longer (to catch a request too many).
PageRun run_start_page(const std::string& lookup, const std::string& handover) {
  shell_test::private_home();
  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.start-page-test";
  desk::WindowEntry window = shell_test::blank_window();
  window.title = "start page test";
  context.configuration.app.windows.push_back(window);
  context.assets = twk::embedded_assets();

  PageRun run;
  std::vector<Json> messages;
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  std::optional<Clock::time_point> ended_at;
  desk::Builder builder;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    desk::Window* main = app.window("main");
    WebKitWebView* view = view_of("start page test");
    if (!main || !view) return "no main window";
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler(content, "harness");
    g_signal_connect(content, "script-message-received::harness", G_CALLBACK(on_message),
                     &messages);
    std::string script = harness_script(lookup);
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    main->navigate(kStartPage);
    exit_when = std::make_unique<shell_test::ExitWhen>(
        app,
        [&, main] {
          run.url = main->url();
          // No hand-over expected: a view between addresses (an empty
          // one) is not the end.
          bool over = !handover.empty() && run.url == handover;
          for (const Json& m : messages)
            over = over || (m.contains("status") && m["status"] == kFailureText);
          if (over && !ended_at) ended_at = Clock::now();
          return ended_at && Clock::now() - *ended_at > 300ms;
        },
        60s);
    return std::nullopt;
  });
  std::string error;
  auto app = builder.build(std::move(context), error);
  if (!app) {
    ADD_FAILURE() << error;
    return run;
  }
  run.code = app->run([](desk::App&, desk::RunEvent) {});
  exit_when.reset();
  app.reset();

  for (const Json& m : messages) {
    if (m.is_discarded()) continue;
    const bool on_start = m["page"] == kStartPage;
    (on_start ? run.start : run.after).push_back(m);
    if (!on_start) {
      if (m.contains("history")) run.history_after = m["history"];
      continue;
    }
    if (m.contains("history")) run.history_at_start = m["history"];
    if (m.contains("delay")) run.delays.push_back(m["delay"]);
    if (m.contains("timeout")) run.timeouts.push_back(m["timeout"]);
    if (m.contains("open")) run.opened.push_back(m["open"]);
    if (m.contains("invoke")) run.invoked.push_back(m["invoke"]);
    if (m.contains("status")) run.statuses.push_back(m["status"]);
    if (m.contains("title")) run.head = m;
  }
  return run;
}

std::vector<std::string> repeated(const std::string& text, std::size_t n) {
  return std::vector<std::string>(n, text);
}

// The port comes from the host's look-up; answers that are not 200
// (a dropped connection, 503, 401, a request that outlasts its time-out)
// are not ready; the first 200 hands over with location.replace.
TEST(StartPage, PollsTheLookedUpPortUntilReadyThenReplacesItself) {
  StatusServer server(0, {kDrop, 503, 401, kHang});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  PageRun run = run_start_page(std::to_string(server.port()), base + "/");
  ASSERT_EQ(run.code, 0) << "the page did not hand over; it ended at " << run.url;

  EXPECT_EQ(run.url, base + "/");
  EXPECT_EQ(run.invoked, std::vector<std::string>{"get_server_port"});
  EXPECT_EQ(run.opened, repeated("GET " + base + "/api/vault/status", 5));
  // 800 ms after the look-up, then 500 ms after each failed attempt.
  EXPECT_EQ(run.delays, (std::vector<int>{800, 500, 500, 500, 500}));
  EXPECT_EQ(run.timeouts, std::vector<int>(5, 2000));
  const std::string status = "/api/vault/status";
  EXPECT_EQ(server.paths(), (std::vector<std::string>{status, status, status, status, status, "/"}));
  // Replaced, not added to: the web application's page is no new entry.
  EXPECT_GT(run.history_at_start, 0);
  EXPECT_EQ(run.history_after, run.history_at_start);
  ASSERT_FALSE(run.after.empty());

  // Its head: the title and the content security policy, as they stand.
  EXPECT_EQ(run.head["title"], "Tarnwick");
  EXPECT_EQ(run.head["policy"], kPolicy);
  EXPECT_EQ(run.statuses, std::vector<std::string>{"Démarrage de Tarnwick..."});
}

// Without a port from the host (no script object, a failing call, or no
// port in the answer) the page polls 3000.
TEST(StartPage, FallsBackToPort3000) {
  for (const char* lookup : {"absent", "throws", "0"}) {
    SCOPED_TRACE(lookup);
    StatusServer server(3000, {});
    PageRun run = run_start_page(lookup, "http://127.0.0.1:3000/");
    ASSERT_EQ(run.code, 0) << "ended at " << run.url;
    EXPECT_EQ(run.opened, std::vector<std::string>{"GET http://127.0.0.1:3000/api/vault/status"});
    EXPECT_EQ(run.invoked.size(), std::string_view(lookup) == "absent" ? 0u : 1u);
  }
}

// A server that never says ready: 60 attempts, then the French failure
// text, and no request after it.
TEST(StartPage, GivesUpAfterSixtyAttemptsWithTheFailureText) {
  StatusServer server(0, {}, 503);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  PageRun run = run_start_page(std::to_string(server.port()), "");
  ASSERT_EQ(run.code, 0) << "no failure text; ended at " << run.url;
  EXPECT_EQ(run.url, std::string(kStartPage));
  EXPECT_EQ(run.opened, repeated("GET " + base + "/api/vault/status", 60));
  EXPECT_EQ(server.paths(), repeated("/api/vault/status", 60));
  EXPECT_EQ(run.delays.size(), 60u);  // the first 800 ms, then 59 pauses
  ASSERT_FALSE(run.statuses.empty());
  EXPECT_EQ(run.statuses.back(), kFailureText);
  EXPECT_EQ(run.statuses.size(), 2u) << "no text in between";
}

}  // namespace
