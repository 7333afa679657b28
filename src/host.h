// What the host holds while it runs: the two service children, whether a
// panel shows the tray, and the transfers' client and queues. One object,
// made by `run` and reached by the hooks and commands it is handed to;
// nothing of it lives in a static.
#pragma once

#include <mutex>

#include "src/commands/commands.h"
#include "src/services.h"

namespace twk {

class Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // In order: the transfers (their client thread stops, calls still
  // pending are rejected), then the PTY server's child, then the web
  // server's. The port files are left to stop_services.
  ~Host();

  Services services;
  // Whether a panel shows the tray now, so that a hidden window can come
  // back through it. False until one is seen. Main thread only.
  bool tray_shown = false;

  // Made on the first transfer; any thread.
  Transfers& transfers();

  // The PTY server first, then the web server; harmless to repeat.
  void stop_services();

 private:
  std::once_flag transfers_made_;
  TransfersHandle transfers_;
};

}  // namespace twk
