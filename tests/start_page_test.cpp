// The start page in a real web view: served from the asset table at
// twk://localhost/index.html, it polls the web server's status on port 3000
// and hands the window over once the server says it is ready.
//
// The page's port is fixed at 3000, so the test's own server binds it:
// TWK_USES_PORT_RANGE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

  explicit StatusServer(std::vector<int> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(3000);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1:3000");
    thread_ = std::thread([this] { serve(); });
  }
  ~StatusServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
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
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  std::vector<int> script_;
  std::size_t next_ = 0;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
