// The process plug-in in the real binary: the page in `main`, served from
// 127.0.0.1 by a stand-in web server, calls plugin:process|exit and
// plugin:process|restart through the real bridge. The binary runs from a
// layout of its own (a copy of it, `node` and the stand-in beside it), so
// its resource directory holds the test's server.
//
// Runs the real binary, which scans the web server's port range:
// TWK_USES_PORT_RANGE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fsys::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// A private layout and home for one run of the binary.
class Layout {
 public:
  explicit Layout(const std::string& mode) : mode_(mode) {
    char pattern[] = "/tmp/process-e2e-XXXXXX";
    root_ = mkdtemp(pattern);
    fsys::create_directories(root_ / "bin" / "server" / "packages" / "web");
    fsys::create_directories(root_ / "home");
    fsys::create_directories(root_ / "notes");
    fsys::copy_file(TWK_EXE, exe());
    fsys::create_symlink(TWK_NODE, root_ / "bin" / "node");
    fsys::copy_file(fsys::path(TWK_SOURCE_DIR) / "tests/fixtures/process_page_server.js",
                    root_ / "bin" / "server" / "packages" / "web" / "server.js");
    fsys::create_symlink(fsys::path(TWK_SOURCE_DIR) / "server" / "pty-server.mjs",
                         root_ / "bin" / "server" / "pty-server.mjs");
  }
  ~Layout() { fsys::remove_all(root_); }

  fsys::path exe() const { return root_ / "bin" / "tarnwick"; }
  fsys::path port_file() const { return root_ / "home" / ".twk" / "port"; }
  fsys::path notes() const { return root_ / "notes"; }
  fsys::path log() const { return root_ / "output.log"; }
  std::string output() const { return read_text(log()); }

  pid_t start() {
    std::vector<std::string> env_text{"HOME=" + (root_ / "home").string(),
                                      "TWK_PROCESS_TEST_MODE=" + mode_,
                                      "TWK_PROCESS_TEST_DIR=" + notes().string()};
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
    posix_spawn_file_actions_addopen(&actions, 1, log().c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string path = exe().string();
    std::string extra = "--kept-argument";
    char* argv[] = {path.data(), extra.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

 private:
  std::string mode_;
  fsys::path root_;
};

// Waits for `pid` to end; its wait status, or none after `timeout` (the
// process is then killed).
std::optional<int> wait_for_end(pid_t pid, std::chrono::seconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

std::vector<pid_t> server_pids(const Layout& layout) {
  std::vector<pid_t> pids;
  std::istringstream lines(read_text(layout.notes() / "server-pids"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) pids.push_back(std::stoi(line));
  return pids;
}

TEST(ProcessE2e, ExitWithSevenEndsTheProgramWithSevenAfterTheStops) {
  Layout layout("exit");
  pid_t pid = layout.start();
  ASSERT_GT(pid, 0);
  std::optional<int> status = wait_for_end(pid, 90s);
  ASSERT_TRUE(status) << "the program did not end; output:\n" << layout.output();
  ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << layout.output();
  EXPECT_EQ(WEXITSTATUS(*status), 7) << layout.output();
  EXPECT_NE(read_text(layout.notes() / "events").find("loaded"), std::string::npos);
  EXPECT_FALSE(fsys::exists(layout.port_file())) << layout.output();
  // The exit event stopped the web server before the program ended.
  std::vector<pid_t> servers = server_pids(layout);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_FALSE(alive(servers[0]));
}

// The processes whose parent is this test (it is their subreaper) and that
// run the layout's binary.
std::vector<pid_t> instances(const Layout& layout) {
  std::vector<pid_t> found;
  for (const auto& entry : fsys::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    fsys::path exe = fsys::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != layout.exe()) continue;
    std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state != 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

TEST(ProcessE2e, RestartComesBackAsANewProcessWithANewPortFile) {
  // The new instance is started by the old one's last act; it becomes this
  // test's child, so the test can find it and end it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Layout layout("restart");
  pid_t first = layout.start();
  ASSERT_GT(first, 0);
  std::optional<int> status = wait_for_end(first, 90s);
  ASSERT_TRUE(status) << "the first instance did not end; output:\n" << layout.output();
  ASSERT_TRUE(WIFEXITED(*status)) << layout.output();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << layout.output();
  std::vector<pid_t> servers = server_pids(layout);
  ASSERT_GE(servers.size(), 1u);
  EXPECT_FALSE(alive(servers[0])) << "the first instance's web server outlived it";

  // The second instance: up, with its own port file and server, and its
  // page loaded.
  std::vector<pid_t> found;
  bool loaded = false;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    if (found.empty()) found = instances(layout);
    loaded = read_text(layout.notes() / "events").find("loaded (second)") != std::string::npos;
    if (!found.empty() && loaded && fsys::exists(layout.port_file())) break;
  }
  ASSERT_EQ(found.size(), 1u) << layout.output();
  pid_t second = found[0];
  EXPECT_NE(second, first);
  EXPECT_TRUE(loaded) << layout.output();
  EXPECT_TRUE(fsys::exists(layout.port_file())) << layout.output();
  EXPECT_EQ(server_pids(layout).size(), 2u);
  // Same executable, same arguments.
  std::string cmdline = read_text("/proc/" + std::to_string(second) + "/cmdline");
  EXPECT_EQ(cmdline, layout.exe().string() + '\0' + "--kept-argument" + '\0');

  ASSERT_EQ(kill(second, SIGTERM), 0);
  status = wait_for_end(second, 30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << layout.output();
  EXPECT_FALSE(fsys::exists(layout.port_file()));
  // Reap whatever else came to this test as an orphan.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace
