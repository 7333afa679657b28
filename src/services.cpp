// Placeholder until the services land.
#include "src/services.h"

namespace twk {
std::optional<std::filesystem::path> find_node_runtime(const desk::Resources&) { return {}; }
std::optional<std::filesystem::path> find_server_script(const desk::Resources&, std::string_view) {
  return {};
}
void start_web_server(const desk::Resources&, std::uint16_t) {}
void wait_for_server(std::uint16_t) {}
void start_pty_server(const desk::Resources&) {}
void stop_web_server() {}
void stop_pty_server() {}
}  // namespace twk
