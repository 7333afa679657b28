// The main window at start-up, with the application's real context: in
// process (what the set-up hook finds and leaves), and in the real binary
// on the virtual display (what the X server sees).
//
// The second test runs the real binary, which scans the web server's port
// range: TWK_USES_PORT_RANGE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desk/app.h"
#include "src/context/context.h"
#include "tests/fixtures/programs.h"
#include "tests/fixtures/shell_app_support.h"
#include "tests/fixtures/shell_http_server.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

TEST(StartupWindow, HiddenAtBlankForTheHookThenShownWhereItWasSent) {
  shell_test::private_home();
  shell_test::HttpServer server([](const shell_test::HttpRequest&) {
    return shell_test::HttpResponse{200, "text/html", "<!doctype html><p>ready</p>"};
  });
  std::string address = server.origin() + "/";

  struct Seen {
    bool exists = false, visible = true, shown = false;
    std::string url, url_after;
  } at_setup, at_ready;
  desk::Builder builder;
  builder.setup([&](desk::App& app) -> std::optional<std::string> {
    desk::Window* window = app.window("main");
    at_setup.exists = window != nullptr;
    if (!window) return std::nullopt;
    at_setup.visible = window->is_visible();
    at_setup.url = window->url();
    window->navigate(address);
    at_setup.shown = window->show();
    return std::nullopt;
  });
  std::string error;
  auto app = builder.build(twk::build_app_context(twk::embedded_assets()), error);
  ASSERT_TRUE(app) << error;
  int code = app->run([&](desk::App& a, desk::RunEvent event) {
    if (event != desk::RunEvent::Ready) return;
    desk::Window* window = a.window("main");
    at_ready.exists = window != nullptr;
    at_ready.visible = window && window->is_visible();
    at_ready.url = window ? window->url() : "";
    a.exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(at_setup.exists);
  EXPECT_FALSE(at_setup.visible);
  EXPECT_EQ(at_setup.url, "about:blank");
  EXPECT_TRUE(at_setup.shown);
  EXPECT_TRUE(at_ready.exists);
  EXPECT_TRUE(at_ready.visible);
  EXPECT_EQ(at_ready.url, address);
}

// What a short command prints.
std::string capture(std::vector<std::string> argv) {
  return test_programs::run(std::move(argv)).output;
}

long field(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(:\s*(-?\d+))"))) return -1;
  return std::stol(m[1]);
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state;
  pid_t ppid;
  rest >> state >> ppid;
  return ppid;
}

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::set<pid_t> descendants(pid_t root) {
  std::set<pid_t> found{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      pid_t pid = std::atoi(entry.path().filename().c_str());
      if (pid <= 0 || found.count(pid)) continue;
      if (found.count(parent_of(pid))) {
        found.insert(pid);
        grew = true;
      }
    }
  }
  found.erase(root);
  return found;
}

// The real binary, started with its own HOME and its output in a log.
struct Program {
  pid_t pid = 0;
  std::filesystem::path log;
  std::string output() const {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  void kill_if_running() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
};

Program start_program(const std::filesystem::path& exe, const std::filesystem::path& home) {
  Program program{.log = home / "output.log"};
  std::vector<std::string> env_text{"HOME=" + home.string()};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
    env_text.emplace_back(v);
  }
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, program.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string exe_text = exe.string();
  char* argv[] = {exe_text.data(), nullptr};
  if (posix_spawn(&program.pid, exe_text.c_str(), &actions, nullptr, argv, env.data()) != 0)
    program.pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return program;
}

// The program's window titled Tarnwick once it is mapped: its id and
// xwininfo's text;
// an empty id when the program ended or the limit passed first.
std::pair<std::string, std::string> wait_for_window(Program& program,
                                                    std::chrono::seconds limit) {
  std::string window_id, info;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Its own window: other tests may show windows of the same title.
    std::string ids = capture({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                               std::to_string(program.pid), "--name", "^Tarnwick$"});
    std::istringstream lines(ids);
    if (std::getline(lines, window_id) && !window_id.empty()) {
      info = capture({"xwininfo", "-id", window_id});
      if (info.find("IsViewable") != std::string::npos) return {window_id, info};
    }
    window_id.clear();
    int status;
    if (waitpid(program.pid, &status, WNOHANG) == program.pid) {
      program.pid = 0;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

TEST(StartupWindow, RealBinaryShowsTheCentredMainWindowAndEndsOnSigterm) {
  const char* display = getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "needs the virtual display";
  char pattern[] = "/tmp/startup-window-XXXXXX";
  std::filesystem::path home = mkdtemp(pattern);
  Program program = start_program(TWK_EXE, home);
  ASSERT_GT(program.pid, 0);
  pid_t& pid = program.pid;
  auto output = [&] { return program.output(); };

  // The window, once it is mapped.
  auto [window_id, info] = wait_for_window(program, 60s);
  if (window_id.empty()) {
    program.kill_if_running();
    FAIL() << "no visible window titled Tarnwick; output:\n" << output();
  }

  std::string root = capture({"xwininfo", "-root"});
  long screen_w = field(root, "Width"), screen_h = field(root, "Height");
  EXPECT_EQ(field(info, "Width"), 1280) << info;
  EXPECT_EQ(field(info, "Height"), 800) << info;
  EXPECT_EQ(field(info, "Absolute upper-left X"), (screen_w - 1280) / 2) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y"), (screen_h - 800) / 2) << info;
  std::string hints = capture({"xprop", "-id", window_id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.find("minimum size: 900 by 600"), std::string::npos) << hints;
  EXPECT_NE(capture({"xprop", "-id", window_id, "WM_NAME"}).find("\"Tarnwick\""),
            std::string::npos);

  // The stand-in was started on the selected port and the port published.
  const std::string log_text = output();
  auto selected = log_text.find("[TWK] Selected port: ");
  auto starting = log_text.find("[TWK] Starting Next.js on port ");
  EXPECT_NE(selected, std::string::npos) << log_text;
  EXPECT_NE(starting, std::string::npos) << log_text;
  EXPECT_LT(selected, starting) << log_text;
  const std::filesystem::path port_file = home / ".twk" / "port";
  EXPECT_TRUE(std::filesystem::exists(port_file)) << log_text;

  std::set<pid_t> children = descendants(pid);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << output();
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << output();
  }

  // The signal ended the loop through the exit event, which stopped the
  // web server and deleted its port file.
  EXPECT_FALSE(std::filesystem::exists(port_file)) << output();

  // Whatever it started (services, the web engine's helpers) goes with it.
  std::set<pid_t> left = children;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !left.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms))
    std::erase_if(left, [](pid_t p) { return !alive(p); });
  for (pid_t p : left) {
    std::ifstream cmdline("/proc/" + std::to_string(p) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    ADD_FAILURE() << "child " << p << " outlived the program: " << text;
    kill(p, SIGKILL);
  }
  std::filesystem::remove_all(home);
}

// A web server that ends at once is not waited for: the window comes up
// within moments of its end, and the output says how it ended.
TEST(StartupWindow, WebServerThatEndsAtOnceIsNotWaitedFor) {
  const char* display = getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "needs the virtual display";
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/startup-ended-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const fs::path home = dir / "home", res = dir / "res";
  fs::create_directories(home);
  fs::create_directories(res / "server/packages/web");
  // The program finds its resources beside its real path: a copy, not a link.
  fs::copy_file(TWK_EXE, res / "tarnwick");
  fs::create_symlink(TWK_NODE, res / "node");
  {
    std::ofstream script(res / "server/packages/web/server.js");
    script << "require('node:fs').writeFileSync(process.env.HOME + '/ended-at', String(Date.now()));\n"
              "console.error('server.js: cannot start');\n"
              "process.exit(1);\n";
  }

  Program program = start_program(res / "tarnwick", home);
  ASSERT_GT(program.pid, 0);
  auto [window_id, info] = wait_for_window(program, 60s);
  const auto seen = std::chrono::system_clock::now();
  if (window_id.empty()) {
    program.kill_if_running();
    FAIL() << "no visible window titled Tarnwick; output:\n" << program.output();
  }
  std::ifstream ended_file(home / "ended-at");
  long long ended_ms = 0;
  ended_file >> ended_ms;
  ASSERT_GT(ended_ms, 0) << program.output();
  const auto ended = std::chrono::system_clock::time_point(std::chrono::milliseconds(ended_ms));
  EXPECT_LT(seen - ended, 2s) << program.output();

  const std::string log_text = program.output();
  EXPECT_NE(log_text.find("[TWK] Next.js server ended with exit code 1\n"), std::string::npos)
      << log_text;
  EXPECT_TRUE(fs::exists(home / ".twk" / "port")) << log_text;

  ASSERT_EQ(kill(program.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(program.pid, &status, 0), program.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << program.output();
  fs::remove_all(dir);
}

}  // namespace
