// The start page in a real web view: served from the asset table at
// twk://localhost/index.html, it polls the web server's status on port 3000
// and hands the window over once the server says it is ready.
//
// The page's port is fixed at 3000, so the test's own server binds it:
// TWK_USES_PORT_RANGE.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desk/app.h"
#include "src/context/context.h"
#include "tests/fixtures/loopback_listener.h"
#include "tests/fixtures/shell_app_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A stand-in web server on 127.0.0.1:3000. Status requests get the answers
// of `script` in turn (0 = drop the connection unanswered), then 200 for
// good; the root gets a small page.
class StatusServer {
 public:
  struct Seen {
    std::string path, origin;
    Clock::time_point at;
  };

  explicit StatusServer(std::vector<int> script)
      : script_(std::move(script)), listener_(3000, [this](int fd) { answer(fd); }) {}

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void answer(int fd) {
    std::string head;
    std::size_t head_end;
    if (!test_net::read_head(fd, head, head_end)) return;
    Seen seen{head.substr(head.find(' ') + 1), "", Clock::now()};
    seen.path.resize(seen.path.find(' '));
    if (auto at = head.find("\r\nOrigin: "); at != std::string::npos)
      seen.origin = head.substr(at + 10, head.find("\r\n", at + 2) - at - 10);

    int status = 200;
    std::string type = "text/html", body = "<!doctype html><title>web app</title>";
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      if (seen.path == "/api/vault/status") {
        status = next_ < script_.size() ? script_[next_++] : 200;
        type = "application/json";
        body = R"({"ready":)" + std::string(status == 200 ? "true}" : "false}");
      }
    }
    if (status == 0) return;
    // The page reads the answer from another origin (twk://localhost).
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store"
                      "\r\nConnection: close\r\n\r\n" + body;
    test_net::send_all(fd, out);
  }

  std::vector<int> script_;
  std::size_t next_ = 0;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  test_net::LoopbackListener listener_;  // last: its thread uses the members above
};

desk::EmbeddedContext start_page_context() {
  desk::EmbeddedContext context;
  context.configuration.identifier = "com.twk.start-page-test";
  desk::WindowEntry window = shell_test::blank_window();
  window.url = desk::WindowUrl::app("index.html");
  context.configuration.app.windows.push_back(window);
  context.assets = twk::embedded_assets();
  return context;
}

TEST(StartPage, PollsUntilTheServerIsReadyThenHandsOver) {
  shell_test::private_home();
  // A dropped connection and two "not ready" answers before the server is up.
  StatusServer server({0, 503, 401});

  std::string url_at_setup;
  Clock::time_point started;
  desk::Window* window = nullptr;
  std::unique_ptr<shell_test::ExitWhen> exit_when;
  desk::Builder builder;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    window = app.window("main");
    if (!window) return "no main window";
    started = Clock::now();
    url_at_setup = window->url();
    exit_when = std::make_unique<shell_test::ExitWhen>(
        app, [&] { return window->url() == "http://127.0.0.1:3000/"; }, 30s);
    return std::nullopt;
  });
  std::string error;
  auto app = builder.build(start_page_context(), error);
  ASSERT_TRUE(app) << error;
  int code = app->run([](desk::App&, desk::RunEvent) {});
  exit_when.reset();
  app.reset();

  EXPECT_EQ(url_at_setup, "twk://localhost/index.html");
  ASSERT_EQ(code, 0) << "the page did not hand over";

  const auto seen = server.seen();
  std::vector<std::string> paths;
  for (const auto& request : seen) paths.push_back(request.path);
  const std::string status = "/api/vault/status";
  EXPECT_EQ(paths, (std::vector<std::string>{status, status, status, status, "/"}));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].origin, "twk://localhost");
  // The first poll waits for the port look-up and 800 ms; each retry 500 ms.
  EXPECT_GE(seen[0].at - started, 800ms);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(seen[i].at - seen[i - 1].at, 500ms) << i;
}

}  // namespace
