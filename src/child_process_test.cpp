// Child processes: why a start failed, how one ended, a slot that lets a
// handle go, and a child that ends with its host. Real `node` children.
#include "src/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/fixtures/services_support.h"

namespace twk {
namespace {

using testing::TempDir;

bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// True when this process has no child left to reap.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(SpawnChild, ReportsWhyAStartFailed) {
  TempDir dir;
  struct Case {
    const char* name;
    ChildSpec spec;
    int error;
  };
  const Case cases[] = {
      {"no such program", {.program = dir / "missing"}, ENOENT},
      {"a directory", {.program = dir.path()}, EACCES},
      {"no such working directory", {.program = TWK_NODE, .cwd = dir / "missing"}, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = 0;
    EXPECT_EQ(spawn_child(c.spec, &error), std::nullopt);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(no_children());
}

// An exit code above 128 is an exit code, and a signal is a signal, told
// apart by how the child ended, not by the number.
TEST(ChildProcess, EndedTellsAnExitCodeFromASignal) {
  struct Case {
    const char* script;
    ChildEnd end;
  };
  const Case cases[] = {
      {"process.exit(0)", ChildEnd::exited(0)},
      {"process.exit(129)", ChildEnd::exited(129)},
      {"process.exit(255)", ChildEnd::exited(255)},
      {"process.kill(process.pid, 'SIGKILL')", ChildEnd::signaled(SIGKILL)},
      {"process.kill(process.pid, 'SIGHUP')", ChildEnd::signaled(SIGHUP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = spawn_child({.program = TWK_NODE, .args = {"-e", c.script}});
    ASSERT_TRUE(child);
    std::optional<ChildEnd> end;
    for (int i = 0; i < 1000 && !end; ++i) {
      end = child->ended();
      if (!end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(end) << "the child did not end";
    EXPECT_EQ(end->kind, c.end.kind);
    EXPECT_EQ(end->number, c.end.number);
    child->kill_and_reap();
  }
  EXPECT_TRUE(no_children());
}

// State letter of a process from /proc ('Z' for a zombie), 0 when gone.
char process_state(pid_t pid) {
  std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(ChildSlot, StoringOverAHandleLetsItGoWithoutKillingIt) {
  auto first = spawn_child({.program = TWK_NODE, .args = {"-e", "setInterval(() => {}, 1e9)"}});
  auto second = spawn_child({.program = TWK_NODE, .args = {"-e", "setInterval(() => {}, 1e9)"}});
  ASSERT_TRUE(first && second);
  const pid_t a = first->pid(), b = second->pid();

  ChildSlot slot;
  slot.store(std::move(*first));
  slot.store(std::move(*second));
  slot.stop();
  EXPECT_TRUE(slot.empty());
  EXPECT_TRUE(gone(b));
  EXPECT_NE(process_state(a), 'Z');
  EXPECT_NE(process_state(a), 0);

  ::kill(a, SIGKILL);
  ::waitpid(a, nullptr, 0);
  slot.stop();  // empty: nothing happens
}

TEST(SpawnChild, ChildDiesWithTheHost) {
  // The test process adopts orphans, so the grandchild's end can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    auto child = spawn_child({.program = TWK_NODE, .args = {"-e", "setInterval(() => {}, 1e9)"}});
    pid_t pid = child ? child->pid() : -1;
    (void)!::write(pipe_fds[1], &pid, sizeof pid);
    ::_exit(0);  // the host dies without stopping its child
  }
  ::close(pipe_fds[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(::read(pipe_fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(pipe_fds[0]);
  ::waitpid(host, nullptr, 0);
  ASSERT_GT(grandchild, 0);

  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 500 && ended == 0; ++i) {
    ended = ::waitpid(grandchild, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    ::kill(grandchild, SIGKILL);
    ::waitpid(grandchild, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(ended, grandchild) << "the child outlived its host";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
}  // namespace twk
