#include "src/ports.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "src/file_descriptor.h"
#include "src/home.h"
#include "src/loopback.h"

namespace twk {

namespace {

constexpr std::uint16_t kDefaultPort = 3000;
constexpr std::chrono::milliseconds kProbeLimit{100};

std::mutex g_server_port_mutex;
std::uint16_t g_server_port = kDefaultPort;  // guarded by g_server_port_mutex

}  // namespace

std::uint16_t pick_server_port() { return pick_server_port(PortScan{}); }

std::uint16_t pick_server_port(const PortScan& scan) {
  for (unsigned p = scan.first; p <= scan.last; ++p) {
    auto port = static_cast<std::uint16_t>(p);
    // The PTY server always listens on its fixed port; handing that port to
    // the web server would leave the terminals without a server.
    if (port == scan.skip) continue;
    if (probe_loopback(port, kProbeLimit)) continue;  // someone answers there
    // Nothing answered, but the port may still be held (bound and not
    // listening, or listening on a full queue): only a bind tells.
    if (bind_loopback(port)) return port;
  }
  if (auto assigned = bind_loopback_any()) return *assigned;
  return kDefaultPort;
}

ServerPortLock::ServerPortLock() : lock_(g_server_port_mutex) {}
std::uint16_t ServerPortLock::get() const { return g_server_port; }
void ServerPortLock::set(std::uint16_t port) { g_server_port = port; }
ServerPortLock lock_server_port() { return ServerPortLock(); }

std::uint16_t server_port() { return lock_server_port().get(); }

std::filesystem::path port_file_path() {
  // An empty HOME leaves the relative path .twk/port.
  return std::filesystem::path(home_text()) / ".twk" / "port";
}

void write_port_file(std::uint16_t port) {
  std::filesystem::path path = port_file_path();
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);

  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return;
  write_all(file.get(), std::to_string(port));
}

void publish_server_port(std::uint16_t port) {
  lock_server_port().set(port);  // the lock is released before the file is written
  write_port_file(port);
}

}  // namespace twk
