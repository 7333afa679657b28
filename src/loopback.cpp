#include "src/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "src/file_descriptor.h"

namespace twk {

namespace {

// A new TCP socket, owned.
class Socket {
 public:
  explicit Socket(int flags = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0)) {}
  int fd() const { return fd_.get(); }
  bool ok() const { return fd_.valid(); }

 private:
  FileDescriptor fd_;
};

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connect_to(int fd, std::uint16_t port) {
  sockaddr_in address = loopback_address(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Milliseconds left until `deadline`, never negative.
int millis_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The error left on a socket by its last connect attempt; 0 when it
// succeeded, -1 when it cannot be read.
int pending_error(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  return error;
}

}  // namespace

bool connect_loopback(std::uint16_t port) {
  Socket socket;
  if (!socket.ok()) return false;
  if (connect_to(socket.fd(), port) == 0) return true;
  if (errno != EINTR) return false;
  // A connect interrupted by a signal goes on in the background: wait for
  // it to end, with no limit, like the blocking call would have.
  pollfd waiting{socket.fd(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, -1);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && pending_error(socket.fd()) == 0;
}

bool probe_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  Socket socket(SOCK_NONBLOCK);
  if (!socket.ok()) return false;
  if (connect_to(socket.fd(), port) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;

  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd waiting{socket.fd(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, millis_until(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;  // no progress within the limit

  // Writable or not (an error or hang-up wakes poll too), the socket's
  // pending error says how the attempt ended.
  return pending_error(socket.fd()) == 0;
}

bool bind_loopback(std::uint16_t port) {
  Socket socket;
  if (!socket.ok()) return false;
  // Node's own listen sets SO_REUSEADDR, so the test bind does too: on Linux
  // it still fails against a live listener, but no longer against the
  // TIME_WAIT leftovers of the last run's connections, which would move a
  // restart to the next port and the page to another origin.
  int on = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
  sockaddr_in address = loopback_address(port);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return false;
  return ::listen(socket.fd(), SOMAXCONN) == 0;
}

std::optional<std::uint16_t> bind_loopback_any() {
  Socket socket;
  if (!socket.ok()) return std::nullopt;
  sockaddr_in address = loopback_address(0);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.fd(), SOMAXCONN) != 0)
    return std::nullopt;
  socklen_t length = sizeof address;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return std::nullopt;
  return ntohs(address.sin_port);
}

}  // namespace twk
