// Port choice and the published port, on real sockets and real files.
// Binds ports of the web server's range: TWK_USES_PORT_RANGE.
#include "src/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/home.h"
#include "src/loopback.h"
#include "tests/fixtures/services_support.h"

namespace twk {
namespace {

using testing::Listener;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;

// Runs first: nothing in this process has published yet.
TEST(ServerPort, Reads3000UntilPublishedThenThePort) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(server_port(), 3000);
  EXPECT_EQ(lock_server_port().get(), 3000);
  EXPECT_FALSE(std::filesystem::exists(port_file_path()));

  publish_server_port(4321);
  EXPECT_EQ(server_port(), 4321);
  EXPECT_EQ(testing::read_text(home / ".twk/port"), "4321");
}

TEST(PickServerPort, ScansInOrderPastEveryTakenPort) {
  const std::uint16_t first = testing::free_port_run(4);
  ASSERT_NE(first, 0) << "no run of free ports to scan";
  auto port = [first](int offset) { return static_cast<std::uint16_t>(first + offset); };
  const PortScan scan{first, port(3), 0};

  struct Case {
    const char* name;
    int taken;      // ports from `first` held before the scan
    bool listening; // held by a listener, or only bound (refuses connections)
    int expected;   // offset of the port chosen
  };
  const Case cases[] = {
      {"first free", 0, true, 0},
      {"listeners on the first two", 2, true, 2},
      {"bound but refusing: the bind decides", 1, false, 1},
      {"three taken", 3, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Listener> held;
    for (int i = 0; i < c.taken; ++i) {
      held.emplace_back(port(i), c.listening);
      ASSERT_TRUE(held.back().ok());
    }
    EXPECT_EQ(pick_server_port(scan), port(c.expected));
  }
}

TEST(PickServerPort, SkipsAPortWhoseConnectTimesOutButCannotBeBound) {
  const std::uint16_t first = testing::free_port_run(2);
  ASSERT_NE(first, 0);
  // A listener whose queue is full drops new connection attempts: the probe
  // hears nothing within its limit, and only the bind shows the port taken.
  Listener full(first, true, 0);
  ASSERT_TRUE(full.ok());
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = testing::loopback(first);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  ::usleep(50'000);
  EXPECT_FALSE(probe_loopback(first, std::chrono::milliseconds(100)));

  EXPECT_EQ(pick_server_port({first, static_cast<std::uint16_t>(first + 1), 0}), first + 1);
  for (int fd : fillers) ::close(fd);
}

TEST(PickServerPort, NeverTakesTheSkippedPort) {
  const std::uint16_t first = testing::free_port_run(3);
  ASSERT_NE(first, 0);
  const std::uint16_t pty = first + 2;
  Listener a(first), b(static_cast<std::uint16_t>(first + 1));
  ASSERT_TRUE(a.ok() && b.ok());
  // The skipped port is free, yet the scan falls through to the system's
  // choice.
  std::uint16_t chosen = pick_server_port({first, pty, pty});
  EXPECT_NE(chosen, pty);
  EXPECT_NE(chosen, 0);
  EXPECT_TRUE(chosen < first || chosen > pty) << chosen;
}

// A listener as Node makes one: with SO_REUSEADDR, which its accepted
// connections inherit. -1 when it cannot listen there.
int node_style_listener(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = testing::loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a quit leaves behind: the web server's side of the page's
// connections, closed first by the server, waits in TIME_WAIT on its port.
// A restart must still get that port, yet never one with a live listener.
TEST(PickServerPort, TakesAPortLeftInTimeWaitButNotALiveOne) {
  const std::uint16_t first = testing::free_port_run(2);
  ASSERT_NE(first, 0);
  sockaddr_in address = testing::loopback(first);
  {
    int server = node_style_listener(first);
    ASSERT_GE(server, 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the server closes first: its end goes to TIME_WAIT
    char byte;
    ASSERT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
    ::close(server);
  }
  // A bind without SO_REUSEADDR shows the leftover is there.
  int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(plain);

  const PortScan scan{first, static_cast<std::uint16_t>(first + 1), 0};
  EXPECT_EQ(pick_server_port(scan), first);
  int live = node_style_listener(first);  // the restarted web server
  ASSERT_GE(live, 0);
  EXPECT_EQ(pick_server_port(scan), first + 1);
  ::close(live);
}

// The product's range. Other programs may hold some of these ports; every
// port held by anyone counts as taken, which is what the scan must skip.
// The test's listeners bind as Node does, over what an earlier run left in
// TIME_WAIT.
TEST(PickServerPort, ProductRangeTakenGivesASystemPortAndNever3099) {
  std::vector<int> held;
  for (unsigned p = 3000; p <= 3098; ++p) held.push_back(node_style_listener(static_cast<std::uint16_t>(p)));
  std::uint16_t chosen = pick_server_port();
  EXPECT_TRUE(chosen < 3000 || chosen > 3099) << chosen;
  EXPECT_NE(chosen, 0);
  for (int fd : held)
    if (fd >= 0) ::close(fd);
}

TEST(PickServerPort, ProductRangeUsualCaseIs3000) {
  if (probe_loopback(3000, std::chrono::milliseconds(100)) || !bind_loopback(3000))
    GTEST_SKIP() << "port 3000 is in use on this machine";
  EXPECT_EQ(pick_server_port(), 3000);
}

TEST(PortFile, HoldsExactlyTheDigitsAndIsReplacedWhole) {
  TempDir dir;
  // A home that does not exist yet: the chain down to .twk is created.
  ScopedEnv env("HOME", (dir / "no/such/home").string());
  const auto file = dir / "no/such/home/.twk/port";
  EXPECT_EQ(port_file_path(), file);

  const std::pair<std::uint16_t, const char*> writes[] = {
      {3000, "3000"}, {65535, "65535"}, {80, "80"}, {0, "0"}, {3001, "3001"}};
  for (const auto& [port, digits] : writes) {
    write_port_file(port);
    EXPECT_EQ(testing::read_text(file), digits);
  }
}

TEST(PortFile, PathFollowsHome) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "/home/ann", "/home/ann/.twk/port"},
      {"trailing separator", "/home/ann/", "/home/ann/.twk/port"},
      {"unset", std::nullopt, ".twk/port"},
      {"empty", "", ".twk/port"},
      {"not UTF-8", "/home/\xff", ".twk/port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("HOME", c.home);
    EXPECT_EQ(port_file_path().string(), c.expected);
  }
}

TEST(PortFile, WithoutHomeLandsUnderTheWorkingDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv env("HOME", std::nullopt);
  write_port_file(3007);
  EXPECT_EQ(testing::read_text(dir / ".twk/port"), "3007");
}

TEST(PortFile, FailuresAreSilent) {
  TempDir dir;
  testing::write_text(dir / "file", "x");
  ScopedEnv env("HOME", (dir / "file").string());  // .twk cannot be made under a file
  testing::StderrCapture capture;
  write_port_file(3000);
  publish_server_port(3002);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(server_port(), 3002);  // stored before the file is tried
}

}  // namespace
}  // namespace twk
