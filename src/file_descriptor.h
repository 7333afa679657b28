// One owner for a file descriptor, and one way to write a buffer whole.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace twk {

// Owns one descriptor (or none, -1) and closes it when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the one held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_;
};

// Writes all of `data` to `fd`, going on after interruptions. 0 when all
// was written; the errno of a failed write; -1 when a write made no
// progress. Async-signal-safe: it may run between fork and exec.
int write_all(int fd, std::string_view data);

}  // namespace twk
