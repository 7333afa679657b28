#include "src/host.h"

namespace twk {

Host::~Host() {
  transfers_.reset();
  // The children only: their files are the exit event's to remove.
  services.pty_server.stop();
  services.web_server.stop();
}

Transfers& Host::transfers() {
  std::call_once(transfers_made_, [this] { transfers_ = make_transfers(); });
  return *transfers_;
}

void Host::stop_services() {
  stop_pty_server(services);
  stop_web_server(services);
}

}  // namespace twk
