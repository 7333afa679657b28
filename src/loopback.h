// TCP on the IPv4 loopback address: the connection and bind attempts that
// the port choice and the service supervision are made of.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace twk {

// A plain blocking connect to 127.0.0.1:port; true when it was established
// (the connection is closed at once).
bool connect_loopback(std::uint16_t port);

// A non-blocking connect to 127.0.0.1:port, waited on for at most `limit`;
// true when it was established within that time (and closed at once).
bool probe_loopback(std::uint16_t port, std::chrono::milliseconds limit);

// Binds (with SO_REUSEADDR, as the web server's own listen does) and listens
// on 127.0.0.1:port, then closes the listener; true when both succeeded.
bool bind_loopback(std::uint16_t port);

// Binds 127.0.0.1 on a port the system assigns and returns that port (the
// listener is closed before returning); none on any failure.
std::optional<std::uint16_t> bind_loopback_any();

}  // namespace twk
