/*
 * Tests FileDescriptor's ownership across a move and a reset, and write_all on a large pipe write,
 * a pipe with no reader, an invalid descriptor and empty data.
 */
#include "src/file_descriptor.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace twk {
namespace {

// F_GETFD returns -1 for a descriptor number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesWhatItHoldsWhenItGoesOrIsReset) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    FileDescriptor read_end(fds[0]);
    // The move leaves read_end at -1, so only moved closes fds[0] when the scope ends.
    FileDescriptor moved = std::move(read_end);
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    FileDescriptor write_end(fds[1]);
    write_end.reset();
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_TRUE(is_open(fds[0]));
  }
  EXPECT_FALSE(is_open(fds[0]));
}

TEST(WriteAll, WritesEverythingOrSaysWhy) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor read_end(fds[0]), write_end(fds[1]);
  // More than a pipe holds at once, so the writes come in parts.
  const std::string data(1 << 20, 'x');
  std::string got;
  // The reader drains the pipe while write_all runs, since a pipe too full to take more would
  // block it.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) got.append(buffer, n);
  });
  EXPECT_EQ(write_all(write_end.get(), data), 0);
  // Closing the write end gives the reader end-of-file, so its loop ends before the join.
  write_end.reset();
  reader.join();
  EXPECT_EQ(got, data);

  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor lone_write_end(fds[1]);
  ::close(fds[0]);
  // SIGPIPE is ignored so that the write fails with EPIPE rather than ending the process.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(lone_write_end.get(), "x"), EPIPE);
  ::signal(SIGPIPE, previous);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  // Empty data skips the loop, so even -1 gives 0.
  EXPECT_EQ(write_all(-1, ""), 0);
}

}  // namespace
}  // namespace twk
