// Diagnostic lines go to standard error or nowhere, even when the process
// was started with its standard streams closed.
#include "src/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "tests/fixtures/services_support.h"

namespace twk {
namespace {

// In a child process: closes `closed`, runs the start-up step, opens a file
// as the program would open its next file or socket, and writes a line.
// The child's exit code says what went wrong: 1 a standard stream still
// closed, 2 the file took a standard stream's number, 3 the line landed in
// the file.
int run_with_closed(const std::vector<int>& closed, const std::filesystem::path& file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    keep_standard_streams_open();
    for (int fd = 0; fd <= 2; ++fd)
      if (::fcntl(fd, F_GETFD) == -1) ::_exit(1);
    int opened = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    diagnostic("Selected port: 3000");
    struct stat info {};
    ::fstat(opened, &info);
    if (opened <= 2) ::_exit(2);
    ::_exit(info.st_size == 0 ? 0 : 3);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Diagnostics, ClosedStandardStreamsAreNeverReused) {
  testing::TempDir dir;
  const std::vector<int> cases[] = {{2}, {1, 2}, {0, 1, 2}, {0}, {}};
  for (const auto& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    EXPECT_EQ(run_with_closed(closed, dir / "next-file"), 0);
  }
}

TEST(Diagnostics, OneLineOnStandardError) {
  testing::StderrCapture capture;
  diagnostic("Selected port: 3042");
  EXPECT_EQ(capture.text(), "[TWK] Selected port: 3042\n");
}

}  // namespace
}  // namespace twk
