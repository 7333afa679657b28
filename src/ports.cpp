// Placeholder until the services land.
#include "src/ports.h"

namespace twk {
namespace {
std::mutex g_port_mutex;
std::uint16_t g_port = 3000;
}  // namespace
std::uint16_t pick_server_port() { return 3000; }
ServerPortLock::ServerPortLock() : lock_(g_port_mutex) {}
std::uint16_t ServerPortLock::get() const { return g_port; }
void ServerPortLock::set(std::uint16_t port) { g_port = port; }
ServerPortLock lock_server_port() { return ServerPortLock(); }
std::uint16_t server_port() { return lock_server_port().get(); }
std::filesystem::path port_file_path() { return {}; }
void write_port_file(std::uint16_t) {}
void publish_server_port(std::uint16_t port) { lock_server_port().set(port); }
}  // namespace twk
