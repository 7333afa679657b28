/*
 * Closes any held descriptor before holding another, and writes a buffer whole by looping over
 * partial writes.
 */
#include "src/file_descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace twk {

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a write that takes no bytes would loop forever.
    if (n == 0) return -1;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace twk
