// The port scan against its physical floor: one refused connection plus one
// bind on a free loopback port, which is all the usual case (3000 free)
// should cost. The worst case holds every port of the range with a
// listener, so each probe is answered and the scan ends in the system's
// choice. Run by hand: bench_portscan
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "src/loopback.h"
#include "src/ports.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean time of one run of `work`, in microseconds.
double measure(int runs, const std::function<void()>& work) {
  work();  // warm up
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) work();
  std::chrono::duration<double, std::micro> total = Clock::now() - start;
  return total.count() / runs;
}

// Holds a port with a listener for as long as it lives.
struct Held {
  explicit Held(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
  Held(Held&& other) noexcept : fd(other.fd) { other.fd = -1; }
  int fd;
};

}  // namespace

int main() {
  using twk::PortScan;
  const std::chrono::milliseconds limit(100);

  auto free = twk::bind_loopback_any();
  if (!free) {
    std::fprintf(stderr, "cannot bind the loopback address\n");
    return 1;
  }
  const std::uint16_t floor_port = *free;
  double floor = measure(2000, [&] {
    twk::probe_loopback(floor_port, limit);
    twk::bind_loopback(floor_port);
  });

  PortScan usual_scan;
  if (twk::probe_loopback(3000, limit) || !twk::bind_loopback(3000)) {
    std::printf("3000 is in use here; the usual case scans from port %u instead\n", floor_port);
    usual_scan = {floor_port, static_cast<std::uint16_t>(floor_port + 99),
                  static_cast<std::uint16_t>(floor_port + 99)};
  }
  double usual = measure(2000, [&] { twk::pick_server_port(usual_scan); });

  std::vector<Held> held;
  int taken = 0;
  for (unsigned p = 3000; p <= 3099; ++p) {
    held.emplace_back(static_cast<std::uint16_t>(p));
    if (held.back().fd >= 0) ++taken;
  }
  double worst = measure(200, [] { twk::pick_server_port(); });
  held.clear();

  std::printf("floor (one refused connect + one bind): %8.1f us\n", floor);
  std::printf("usual case (first port free):           %8.1f us  ratio %6.2f\n", usual,
              usual / floor);
  std::printf("worst case (range held, %3d by us):     %8.1f us  ratio %6.2f\n", taken, worst,
              worst / floor);
  return 0;
}
