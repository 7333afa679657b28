// get_app_info and get_server_port: constants of the build and the
// published port.
#include "src/commands/commands.h"
#include "src/ports.h"
#include "twk_version.h"

namespace twk {

namespace {

constexpr const char* kAppName = "Tarnwick";
constexpr const char* kAppVersion = TWK_VERSION;
#ifdef _WIN32
constexpr const char* kPlatform = "windows";
#else
constexpr const char* kPlatform = "linux";
#endif

}  // namespace

void get_app_info(desk::Call& call) {
  nlohmann::ordered_json info = {
      {"name", kAppName}, {"version", kAppVersion}, {"platform", kPlatform}};
  call.resolve(info.dump());
}

void get_server_port(desk::Call& call) { call.resolve(std::to_string(server_port())); }

}  // namespace twk
