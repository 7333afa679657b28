#include "src/diagnostics.h"

#include <unistd.h>

#include <string>

namespace twk {

void diagnostic(std::string_view text) {
  std::string line = "[TWK] ";
  line.append(text);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace twk
