#include "src/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "src/file_descriptor.h"

namespace twk {

void diagnostic(std::string_view text) {
  std::string line = "[TWK] ";
  line.append(text);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
}

void keep_standard_streams_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free number is taken, and every lower one is open by now.
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace twk
