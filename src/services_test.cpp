// Supervision of the two services with a real `node`, real scripts in fixture
// resource directories, real sockets and real files.
// The PTY server's port is 3099 and the stand-in test listens there:
// TWK_USES_PORT_RANGE.
#include "src/services.h"

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/child_process.h"
#include "src/loopback.h"
#include "src/ports.h"
#include "tests/fixtures/services_support.h"

namespace twk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Listener;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// The one recording script, copied in place of both server scripts; what a started copy writes is
// read back through Bundle::record from the folder that use() names in TWK_RECORD_DIR.
const fs::path kFixture = fs::path(TWK_SOURCE_DIR) / "tests/fixtures/services_record.js";

// A resource directory laid out like the build tree, with the parts a test
// asks for: `node` (a link to the real runtime) and the two scripts (the
// recording fixture).
struct Layout {
  // Every part is present by default, so a test names only the one it leaves out, as in
  // Bundle({.node = false}).
  bool node = true;
  bool web_script = true;
  bool pty_script = true;
};

// Owns a temporary directory holding three folders: res (the resource directory), home (HOME for
// the children) and records (where started fixtures write).
class Bundle {
 public:
  // res is created before the link so that the link has a parent folder; copy_fixture creates each
  // script's own parent folders.
  explicit Bundle(Layout layout) {
    fs::create_directories(res());
    if (layout.node) fs::create_symlink(TWK_NODE, res() / "node");
    if (layout.web_script) copy_fixture(res() / "server/packages/web/server.js");
    if (layout.pty_script) copy_fixture(res() / "server/pty-server.mjs");
    fs::create_directories(home());
    fs::create_directories(records());
  }
  fs::path res() const { return dir_ / "res"; }
  fs::path home() const { return dir_ / "home"; }
  fs::path records() const { return dir_ / "records"; }
  // The executable path is res/tarnwick, so the lookup beside the executable lands in the same res
  // folder as the resource lookup.
  desk::Resources resources() const { return desk::Resources(res(), res() / "tarnwick"); }

  // The record a started fixture writes, waited for; null when none came.
  nlohmann::json record(const char* kind, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    // A web child writes records/web.json and a PTY child records/pty.json.
    auto file = records() / (std::string(kind) + ".json");
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 20 ms until the file exists or the deadline passes: a 300 ms limit gives about
    // 15 looks, and a zero limit gives one look with no sleep.
    while (!fs::exists(file)) {
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nlohmann::json::parse(testing::read_text(file));
  }

 private:
  static void copy_fixture(const fs::path& to) {
    fs::create_directories(to.parent_path());
    // Every caller copies into a freshly made folder, so the default copy_file, which refuses an
    // existing target, never meets one.
    fs::copy_file(kFixture, to);
  }
  TempDir dir_;
};

// Signal 0 only probes for the process. A zombie still answers it, so this turns true only once
// the process has also been reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// No child of this process left, running or unreaped.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The exact first stderr line the host prints for each start; tests compare captured lines with
// it.
std::string started_web(std::uint16_t port, const fs::path& runtime) {
  return "[TWK] Starting Next.js on port " + std::to_string(port) + " via " + runtime.string();
}
std::string started_pty(const fs::path& runtime) {
  return "[TWK] Starting PTY server via " + runtime.string();
}

// Each test ends with both services stopped. HOME points into a sandbox for
// the whole test, the stops included, so no port file of the real home is
// ever touched.
class Services : public ::testing::Test {
 protected:
  // Qualified because the fixture class's own name Services hides the struct inside this class.
  twk::Services services_;
  // Runs before the members are destroyed, so the stops still see the sandbox or bundle HOME and
  // never the real one; the order matches the stops in the tests' own bodies.
  void TearDown() override {
    stop_pty_server(services_);
    stop_web_server(services_);
  }
  // Points HOME and the fixtures' record folder at the bundle's.
  void use(const Bundle& bundle) {
    // bundle_home_ is declared after home_, so it is destroyed first and HOME goes back to the
    // sandbox before home_ restores it.
    bundle_home_.emplace("HOME", bundle.home().string());
    records_.emplace("TWK_RECORD_DIR", bundle.records().string());
  }

 private:
  // Declared before home_ because members are initialised in declaration order, and home_ reads
  // this path.
  TempDir sandbox_;
  ScopedEnv home_{"HOME", sandbox_.path().string()};
  std::optional<ScopedEnv> bundle_home_, records_;
};

TEST_F(Services, FindNodeRuntimeLooksInTheResourcesThenBesideTheExecutable) {
  TempDir dir;
  const fs::path res = dir / "res", exe_dir = dir / "bin";
  fs::create_directories(res);
  fs::create_directories(exe_dir);
  const desk::Resources resources(res, exe_dir / "tarnwick");

  // Neither folder has a node yet.
  EXPECT_EQ(find_node_runtime(resources), std::nullopt);
  testing::write_text(res / "node.exe", "");  // the name is `node` exactly
  // A node.exe is not taken for the runtime.
  EXPECT_EQ(find_node_runtime(resources), std::nullopt);
  testing::write_text(exe_dir / "node", "");
  // With only the copy beside the executable, that one is returned.
  EXPECT_EQ(find_node_runtime(resources), exe_dir / "node");
  fs::create_directory(res / "node");  // anything that is there counts
  // With both present the resource directory wins, and being a directory does not disqualify it.
  EXPECT_EQ(find_node_runtime(resources), res / "node");

  // A missing resource directory and no executable path give nothing, with no error.
  EXPECT_EQ(find_node_runtime(desk::Resources(dir / "none", std::nullopt)), std::nullopt);
}

TEST_F(Services, FindServerScriptLooksOnlyUnderServerInTheResources) {
  TempDir dir;
  const desk::Resources resources(dir / "res", dir / "bin/tarnwick");
  // bin is where the executable sits; a script there must not be found.
  testing::write_text(dir / "bin/server/pty-server.mjs", "");  // beside the executable: not looked at
  EXPECT_EQ(find_server_script(resources, "pty-server.mjs"), std::nullopt);
  testing::write_text(dir / "res/server/packages/web/server.js", "");
  EXPECT_EQ(find_server_script(resources, "packages/web/server.js"),
            dir / "res/server/packages/web/server.js");
}

TEST_F(Services, NoRuntimeAnywhereStartsAndPublishesNothing) {
  Bundle bundle({.node = false});
  use(bundle);
  // The port is read before the starts and must differ from the one asked for, so seeing it
  // unchanged afterwards proves nothing was published.
  const std::uint16_t before = server_port(), port = testing::free_port();
  ASSERT_NE(before, port);

  testing::StderrCapture capture;
  start_web_server(services_, bundle.resources(), port);
  start_pty_server(services_, bundle.resources());
  EXPECT_THAT(capture.lines(),
              ElementsAre("[TWK] bundled node binary not found",
                          "[TWK] bundled node binary not found, PTY server not started"));
  EXPECT_EQ(server_port(), before);
  EXPECT_FALSE(fs::exists(bundle.home() / ".twk/port"));
  // A short limit, since no record is expected at all.
  EXPECT_EQ(bundle.record("web", std::chrono::milliseconds(300)), nullptr);
  EXPECT_TRUE(no_children());
}

TEST_F(Services, MissingWebScriptStillStartsThePtyServer) {
  Bundle bundle({.web_script = false});
  use(bundle);
  const std::uint16_t before = server_port(), port = testing::free_port();
  ASSERT_NE(before, port);

  testing::StderrCapture capture;
  start_web_server(services_, bundle.resources(), port);
  start_pty_server(services_, bundle.resources());
  EXPECT_THAT(capture.lines(),
              ElementsAre("[TWK] bundled Next.js server.js not found", started_pty(bundle.res() / "node"),
                          "[TWK] PTY server started on port 3099"));
  EXPECT_EQ(server_port(), before);
  EXPECT_FALSE(fs::exists(bundle.home() / ".twk/port"));
  // The PTY child got PTY_PORT 3099 even though the web start gave up.
  EXPECT_EQ(bundle.record("pty")["PTY_PORT"], "3099");
}

TEST_F(Services, MissingPtyScriptIsReported) {
  Bundle bundle({.pty_script = false});
  use(bundle);
  testing::StderrCapture capture;
  start_pty_server(services_, bundle.resources());
  EXPECT_THAT(capture.lines(), ElementsAre("[TWK] pty-server.mjs not found in bundle"));
}

TEST_F(Services, RuntimeThatCannotStartIsReportedAndThePortStillPublished) {
  Bundle bundle({.node = false});
  use(bundle);
  const fs::path runtime = bundle.res() / "node";
  // The runtime exists but cannot be executed, so both lookups succeed and both spawns fail.
  testing::write_text(runtime, "not a program");  // no execute permission
  const std::uint16_t port = testing::free_port();

  testing::StderrCapture capture;
  start_web_server(services_, bundle.resources(), port);
  start_pty_server(services_, bundle.resources());
  EXPECT_THAT(capture.lines(),
              ElementsAre(started_web(port, runtime), "[TWK] failed to spawn Next.js server",
                          started_pty(runtime), "[TWK] failed to spawn PTY server"));
  // A failed spawn is not a missing runtime or script, so the port is still published.
  EXPECT_EQ(server_port(), port);
  EXPECT_EQ(testing::read_text(bundle.home() / ".twk/port"), std::to_string(port));
  EXPECT_TRUE(no_children()) << "the failed child must be reaped";
}

TEST_F(Services, ServerThatNeverListensIsWaitedForEightyTimesThenPublished) {
  Bundle bundle({});
  use(bundle);
  const std::uint16_t port = testing::free_port();

  // The recording fixture never listens unless TWK_FIXTURE_LISTEN is set, so all 80 attempts fail;
  // a 1 ms pause keeps the test short.
  ServerWait wait{.attempts = 80, .pause = std::chrono::milliseconds(1)};
  testing::StderrCapture capture;
  start_web_server(services_, bundle.resources(), port, wait);
  EXPECT_THAT(capture.lines(), ElementsAre(started_web(port, bundle.res() / "node")));
  EXPECT_EQ(wait.made, 80);
  EXPECT_EQ(server_port(), port);
  EXPECT_EQ(testing::read_text(bundle.home() / ".twk/port"), std::to_string(port));

  const pid_t pid = bundle.record("web")["pid"];
  // The child the host gave up waiting for is still running until the stop.
  EXPECT_FALSE(gone(pid));
  stop_web_server(services_);
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(no_children());
}

// A web server that ends before it listens ends the wait at once, says how
// it ended, and the port is published all the same.
TEST_F(Services, WebServerThatEndsEndsTheWaitAtOnce) {
  Bundle bundle({});
  use(bundle);
  struct Case {
    const char* script;
    const char* line;
  };
  // Each case rewrites server.js before its start.
  const Case cases[] = {
      {"console.error('cannot start'); process.exit(3);\n",
       "[TWK] Next.js server ended with exit code 3"},
      {"process.kill(process.pid, 'SIGKILL');\n", "[TWK] Next.js server ended by signal 9"},
      // Above 128 still an exit code: not taken for a signal.
      {"process.exit(137);\n", "[TWK] Next.js server ended with exit code 137"},
      {"process.kill(process.pid, 'SIGTERM');\n", "[TWK] Next.js server ended by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::write_text(bundle.res() / "server/packages/web/server.js", c.script);
    const std::uint16_t port = testing::free_port();
    // The attempt budget is 2000 × 50 ms = 100 s, so made < 2000 shows that the child's end cut
    // the wait short instead of the attempts running out.
    ServerWait wait{.attempts = 2000, .pause = std::chrono::milliseconds(50)};
    testing::StderrCapture capture;
    start_web_server(services_, bundle.resources(), port, wait);
    EXPECT_THAT(capture.lines(), ElementsAre(started_web(port, bundle.res() / "node"), c.line));
    EXPECT_LT(wait.made, 2000);
    EXPECT_EQ(server_port(), port);
    EXPECT_EQ(testing::read_text(bundle.home() / ".twk/port"), std::to_string(port));
    // Stops and reaps before the next case reuses the same slot.
    stop_web_server(services_);
    EXPECT_TRUE(no_children());
  }
}

TEST_F(Services, ChildrenGetTheirPortsDirectoriesAndTheHostsEnvironment) {
  Bundle bundle({});
  use(bundle);
  TempDir host_cwd;
  // The PTY child is expected to keep this working directory, while the web child gets
  // res/server/packages.
  ScopedCwd cwd(host_cwd.path());
  ScopedEnv mark("TWK_FIXTURE_MARK", "from the host");
  ScopedEnv listen("TWK_FIXTURE_LISTEN", "1");
  // The record must show the chosen port instead of this 1.
  ScopedEnv stale_port("PORT", "1");  // replaced, not doubled
  const std::uint16_t port = testing::free_port();

  // Up to 400 × 50 ms = 20 s for the fixture, which listens because of TWK_FIXTURE_LISTEN.
  ServerWait wait{.attempts = 400, .pause = std::chrono::milliseconds(50)};
  testing::StderrCapture capture;
  start_web_server(services_, bundle.resources(), port, wait);
  start_pty_server(services_, bundle.resources());
  EXPECT_THAT(capture.lines(),
              ElementsAre(started_web(port, bundle.res() / "node"), started_pty(bundle.res() / "node"),
                          "[TWK] PTY server started on port 3099"));
  EXPECT_LT(wait.made, 400) << "the wait ends once the server accepts";
  EXPECT_TRUE(connect_loopback(port));

  nlohmann::json web = bundle.record("web"), pty = bundle.record("pty");
  ASSERT_FALSE(web.is_null());
  ASSERT_FALSE(pty.is_null());
  EXPECT_EQ(web["PORT"], std::to_string(port));
  EXPECT_EQ(web["HOSTNAME"], "127.0.0.1");
  // PTY_PORT is given only to the PTY child, not the web child.
  EXPECT_EQ(web["PTY_PORT"], nullptr);
  EXPECT_EQ(fs::path(web["cwd"]), bundle.res() / "server/packages");
  EXPECT_EQ(fs::path(web["script"]), bundle.res() / "server/packages/web/server.js");
  EXPECT_EQ(web["TWK_FIXTURE_MARK"], "from the host");
  EXPECT_EQ(pty["PTY_PORT"], "3099");
  EXPECT_EQ(fs::path(pty["cwd"]), host_cwd.path());
  EXPECT_EQ(pty["TWK_FIXTURE_MARK"], "from the host");

  // The PTY port file is someone else's to write; the host only deletes it.
  testing::write_text(bundle.home() / ".twk/pty-port", "3099");
  stop_pty_server(services_);
  stop_web_server(services_);
  EXPECT_TRUE(gone(web["pid"]));
  EXPECT_TRUE(gone(pty["pid"]));
  EXPECT_TRUE(no_children());
  EXPECT_FALSE(fs::exists(bundle.home() / ".twk/port"));
  EXPECT_FALSE(fs::exists(bundle.home() / ".twk/pty-port"));
  // The web child is gone, so nothing accepts on its port any more.
  EXPECT_FALSE(connect_loopback(port));

  // Again, in any state: nothing to kill, nothing to delete, nothing fails.
  testing::StderrCapture quiet;
  stop_pty_server(services_);
  stop_web_server(services_);
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(Services, ListenerAlreadyOnThePortIsReusedAndNeverKilled) {
  Bundle bundle({});
  use(bundle);
  // Port 0 lets the system pick a free port, which existing.port() reports.
  Listener existing(0);
  ASSERT_TRUE(existing.ok());

  testing::StderrCapture capture;
  start_web_server(services_, bundle.resources(), existing.port());
  EXPECT_THAT(capture.lines(),
              ElementsAre("[TWK] Server already running on port " + std::to_string(existing.port())));
  EXPECT_EQ(server_port(), existing.port());
  EXPECT_EQ(testing::read_text(bundle.home() / ".twk/port"), std::to_string(existing.port()));
  EXPECT_EQ(bundle.record("web", std::chrono::milliseconds(300)), nullptr) << "no child";
  EXPECT_TRUE(no_children());

  stop_web_server(services_);
  EXPECT_FALSE(fs::exists(bundle.home() / ".twk/port"));
  // The stop deleted the port file but left the foreign listener accepting.
  EXPECT_TRUE(connect_loopback(existing.port()));
}

TEST_F(Services, ProgramBesideTheRuntimeWithExeIsStarted) {
  Bundle bundle({.node = false});
  use(bundle);
  // res/node is found because anything there counts, but a directory cannot be executed; node.exe
  // beside it is what runs.
  fs::create_directory(bundle.res() / "node");  // found, yet not startable
  fs::create_symlink(TWK_NODE, bundle.res() / "node.exe");

  testing::StderrCapture capture;
  start_pty_server(services_, bundle.resources());
  EXPECT_THAT(capture.lines(), ElementsAre(started_pty(bundle.res() / "node"),
                                           "[TWK] PTY server started on port 3099"));
  // argv0 shows node.exe ran, although the start line names the found res/node.
  EXPECT_EQ(fs::path(bundle.record("pty")["argv0"]), bundle.res() / "node.exe");
}

// A PTY server that cannot run is not reported started: its port held by
// another program (nothing is started then), or a script that ends at once.
TEST_F(Services, PtyServerThatCannotRunIsNotReportedStarted) {
  Bundle bundle({});
  use(bundle);
  struct Case {
    const char* name;
    bool port_held;
    const char* script;  // replaces pty-server.mjs when set
    std::vector<std::string> lines;
  };
  const std::string starting = started_pty(bundle.res() / "node");
  // The cases run in order on one bundle: the held-port case comes first while the recording
  // fixture is still in place, and each written script stays for the cases after it.
  const Case cases[] = {
      {"port 3099 held by another program", true, nullptr,
       {"[TWK] PTY server not started: port 3099 is already in use"}},
      {"a script that fails at once", false, "process.exit(3);\n",
       {starting, "[TWK] PTY server not started: it ended at once with exit code 3"}},
      {"a script a signal ends at once", false, "process.kill(process.pid, 'SIGKILL');\n",
       {starting, "[TWK] PTY server not started: it ended at once with signal 9"}},
      {"a script that exits with a code above 128", false, "process.exit(130);\n",
       {starting, "[TWK] PTY server not started: it ended at once with exit code 130"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) testing::write_text(bundle.res() / "server/pty-server.mjs", c.script);
    std::optional<Listener> other;
    if (c.port_held) {
      other.emplace(kPtyServerPort);
      // If something on the machine already holds 3099, the test stops here instead of misreading
      // that listener.
      ASSERT_TRUE(other->ok()) << "port 3099 is in use on this machine";
    }
    testing::StderrCapture capture;
    // The 20 s grace is far longer than an early end takes, so the check sees each end instead of
    // timing out.
    start_pty_server(services_, bundle.resources(), PtyCheck{.grace = std::chrono::seconds(20)});
    EXPECT_EQ(capture.lines(), c.lines);
    // 300 ms where nothing was spawned. A zero limit makes a single look, which is enough since
    // the replacement scripts write no record.
    EXPECT_EQ(bundle.record("pty", std::chrono::milliseconds(c.port_held ? 300 : 0)), nullptr);
    // The check must have reaped the child that ended.
    EXPECT_TRUE(no_children()) << "nothing left running or unreaped";
  }
}

// The real stand-in listens within the grace: reported started as soon as
// it does, not after the whole grace.
TEST_F(Services, PtyServerThatListensIsReportedStartedAtOnce) {
  Bundle bundle({});
  use(bundle);
  // Overwrites the recording fixture with the real PTY script from the source tree, which listens
  // on 3099.
  fs::copy_file(fs::path(TWK_SOURCE_DIR) / "server/pty-server.mjs",
                bundle.res() / "server/pty-server.mjs", fs::copy_options::overwrite_existing);
  testing::StderrCapture capture;
  auto start = std::chrono::steady_clock::now();
  start_pty_server(services_, bundle.resources(), PtyCheck{.grace = std::chrono::seconds(60)});
  // Finishing in under half the 60 s grace shows that listening ended the check early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_THAT(capture.lines(), ElementsAre(started_pty(bundle.res() / "node"),
                                           "[TWK] PTY server started on port 3099"));
  EXPECT_TRUE(connect_loopback(kPtyServerPort));
}

// A stop asked during the wait ends it at the next pause, without waiting
// out the attempts.
TEST(WaitForServer, GivesUpWhenThePauseSaysStop) {
  twk::Services services_;
  const std::uint16_t port = testing::free_port();
  int pauses = 0;
  ServerWait wait{.attempts = 80,
                  .pause = std::chrono::milliseconds(250),
                  .sleep = [&pauses](std::chrono::milliseconds) { return ++pauses == 3; }};
  auto start = std::chrono::steady_clock::now();
  wait_for_server(services_, port, wait);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(wait.made, 3);
  EXPECT_TRUE(wait.stopped);
}

TEST(WaitForServer, EndsAtTheFirstAcceptedConnection) {
  twk::Services services_;
  Listener listener(0);
  ServerWait wait{.attempts = 5, .pause = std::chrono::milliseconds(1)};
  // A listener already accepting ends the wait after a single attempt.
  wait_for_server(services_, listener.port(), wait);
  EXPECT_EQ(wait.made, 1);

  // A server that comes up while the host waits.
  const std::uint16_t port = testing::free_port();
  // It stays up until the wait is over, however slow the machine.
  std::atomic<bool> waited{false};
  // The listener lives inside the thread until the flag is set, so it cannot close before the wait
  // has seen it, however slow the machine.
  std::thread late([port, &waited] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Listener server(port);
    while (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // Up to 1000 × 10 ms = 10 s; a count between 2 and 999 shows that the wait both retried and
  // ended on the late listener.
  ServerWait long_wait{.attempts = 1000, .pause = std::chrono::milliseconds(10)};
  wait_for_server(services_, port, long_wait);
  waited = true;
  late.join();
  EXPECT_GT(long_wait.made, 1);
  EXPECT_LT(long_wait.made, 1000);
}

TEST(WaitForServer, PausesAfterEveryFailureIncludingTheLast) {
  twk::Services services_;
  const std::uint16_t port = testing::free_port();
  ServerWait wait{.attempts = 3, .pause = std::chrono::milliseconds(100)};
  auto start = std::chrono::steady_clock::now();
  wait_for_server(services_, port, wait);
  EXPECT_EQ(wait.made, 3);
  // Three failures with a 100 ms pause after each, the last one included, take at least 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// The stand-ins of the build tree, as the product starts them.

struct Answer {
  // Stays 0 when the request itself fails, since the code is read only after a successful
  // transfer.
  long status = 0;
  std::string body;
};

// libcurl's write callback: appends each chunk to the string given as WRITEDATA, and returning the
// full size tells libcurl it was all taken; any other value aborts the transfer.
std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Sends a GET, or a POST of the given bytes when post is set; libcurl does not copy POSTFIELDS,
// and post stays alive through the call.
Answer http(const std::string& url, const std::optional<std::string>& post = std::nullopt) {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Bypasses any proxy set in the environment so that requests reach the loopback server directly.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  // The header list is built every time but attached only to a POST; it is freed after the
  // transfer either way.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// A node child on a loaded machine (or beside a sanitizer build) can take
// seconds to listen.
bool eventually_accepts(std::uint16_t port) {
  // Up to 1200 × 25 ms = 30 s.
  for (int i = 0; i < 1200; ++i) {
    if (connect_loopback(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Connects, writes the whole text, then reads until as many bytes have come back as were sent, the
// peer closes, a read fails or the receive limit passes; returns whatever came.
std::string echo(std::uint16_t port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = testing::loopback(port);
  timeval limit{5, 0};  // an echo that never comes fails the test, not hangs it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    char buffer[256];
    while (got.size() < text.size()) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Inherits the Services fixture, so both services are stopped in TearDown and HOME starts in a
// sandbox; the build directory serves as the resource directory.
class StandIns : public Services {
 protected:
  const desk::Resources build_tree{TWK_BINARY_DIR, fs::path(TWK_BINARY_DIR) / "tarnwick"};
};

TEST_F(StandIns, RunAsTheProductStartsThem) {
  TempDir home, remote;
  ScopedEnv env_home("HOME", home.path().string());
  ScopedEnv env_remote("TWK_REMOTE_ROOT", remote.path().string());
  // Checked before anything starts: if 3099 already accepts, that listener is someone else's and
  // the PTY checks are skipped.
  const bool pty_port_free = !connect_loopback(3099);
  const std::uint16_t port = testing::free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  testing::StderrCapture capture;
  start_web_server(services_, build_tree, port);
  start_pty_server(services_, build_tree);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[TWK] PTY server started on port 3099");

  // The wait is over when start_web_server returns.
  EXPECT_EQ(http(base + "/api/vault/status").status, 200);
  Answer page = http(base + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Tarnwick web-server stand-in"));
  EXPECT_THAT(page.body, HasSubstr("#1e6b52"));

  if (pty_port_free) {
    ASSERT_TRUE(eventually_accepts(3099));
    EXPECT_EQ(echo(3099, "ls -la\n"), "ls -la\n");
  }

  stop_pty_server(services_);
  stop_web_server(services_);
  EXPECT_FALSE(connect_loopback(port));
  if (pty_port_free) {
    EXPECT_FALSE(connect_loopback(3099));
  }
  EXPECT_TRUE(no_children());
}

TEST_F(StandIns, WebStandInKeepsOneFolderPerServer) {
  TempDir dir;
  const fs::path remote = dir / "remote";
  ScopedEnv env_remote("TWK_REMOTE_ROOT", remote.string());
  const std::uint16_t port = testing::free_port();
  // Runs the build tree's web script directly, not through start_web_server, so the test owns the
  // child and reaps it itself.
  auto child = spawn_child({.program = TWK_NODE,
                            .args = {std::string(TWK_BINARY_DIR) + "/server/packages/web/server.js"},
                            .env = {{"PORT", std::to_string(port)}, {"HOSTNAME", "127.0.0.1"}}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually_accepts(port));
  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api/sftp/";

  // The explicit length keeps the embedded NUL and the byte after it, which a constructor reading
  // a plain C string would stop at.
  const std::string bytes("line one\n\0\xff binary", 19);
  // The path and name are percent-encoded: /home/ann and a b.txt, stored under the s1 folder of
  // the remote root.
  EXPECT_EQ(http(api + "upload?serverId=s1&path=%2Fhome%2Fann&name=a%20b.txt", bytes).status, 200);
  EXPECT_EQ(testing::read_text(remote / "s1/home/ann/a b.txt"), bytes);
  Answer down = http(api + "download?serverId=s1&path=%2Fhome%2Fann%2Fa%20b.txt");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, bytes);

  struct Refused {
    const char* url;
    long status;
  };
  // A path leaving the server folder, a serverId of .. or one containing a slash, and a directory
  // are refused with 400; a missing file gets 404.
  const Refused refused[] = {
      {"download?serverId=s1&path=..%2F..%2Fescape", 400},
      {"download?serverId=..&path=x", 400},
      {"download?serverId=a%2Fb&path=x", 400},
      {"download?serverId=s1&path=%2Fhome%2Fmissing", 404},
      {"download?serverId=s1&path=%2Fhome", 400},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.url);
    Answer answer = http(api + r.url);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_FALSE(answer.body.empty()) << "a failure carries a text";
  }
  EXPECT_EQ(http(api + "upload?serverId=s1&path=..%2F..&name=x", "x").status, 400);
  EXPECT_EQ(http(api + "upload?serverId=s1&path=d&name=..", "x").status, 400);
  // Neither refused upload wrote anything outside the remote root.
  EXPECT_FALSE(fs::exists(dir / "x"));

  // SIGTERM ends it cleanly.
  ::kill(child->pid(), SIGTERM);
  int status = 0;
  // The child is this process's own, so waitpid reaps it; a clean SIGTERM end means a normal exit
  // with status 0.
  ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(StandIns, PtyStandInEchoesAndEndsCleanlyOnSigterm) {
  const std::uint16_t port = testing::free_port();
  // The PTY script started directly, told its port through PTY_PORT, so it does not need 3099.
  auto child = spawn_child({.program = TWK_NODE,
                            .args = {std::string(TWK_BINARY_DIR) + "/server/pty-server.mjs"},
                            .env = {{"PTY_PORT", std::to_string(port)}}});
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually_accepts(port));
  // The server must send back exactly the bytes written.
  EXPECT_EQ(echo(port, "echo hi\n"), "echo hi\n");

  ::kill(child->pid(), SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace twk
