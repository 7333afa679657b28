// The web server's port: choosing it, and publishing it in memory and in the
// port file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace twk {

// The PTY server's fixed port.
inline constexpr std::uint16_t kPtyServerPort = 3099;

// The first port of 3000..3099 (3099 excepted: the PTY server's) that accepts
// no connection on 127.0.0.1 within 100 ms and can be bound; else the port
// the system assigns; else 3000. Never fails.
std::uint16_t pick_server_port();

// The ports that pick_server_port scans, first to last inclusive, never
// taking `skip`. Tests scan ranges of their own.
struct PortScan {
  std::uint16_t first = 3000;
  std::uint16_t last = 3099;
  std::uint16_t skip = kPtyServerPort;
};
std::uint16_t pick_server_port(const PortScan& scan);

// Exclusive access to the published port (3000 until published).
class ServerPortLock {
 public:
  ServerPortLock();
  std::uint16_t get() const;
  void set(std::uint16_t port);

 private:
  std::unique_lock<std::mutex> lock_;
};
ServerPortLock lock_server_port();

// Reads the published port (taking the lock for one read).
std::uint16_t server_port();

// $HOME/.twk/port; relative to the working directory when HOME is unset.
std::filesystem::path port_file_path();

// Replaces the port file with the port's decimal digits. Silent on failure.
void write_port_file(std::uint16_t port);

// Stores the port under its lock, then writes the port file.
void publish_server_port(std::uint16_t port);

}  // namespace twk
