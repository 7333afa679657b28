#include "src/commands/dispatch.h"

#include <memory>
#include <string_view>

#include "src/commands/commands.h"
#include "src/host.h"

namespace twk {

namespace {

// The transfers hold their call for as long as the network takes, so they
// run on the task pool; the call moves into the task whole, undecoded.
void start_task(Host& host, desk::App& app, desk::Call& call,
                void (*body)(Transfers&, desk::Call)) {
  Transfers& transfers = host.transfers();
  // The pool takes copyable tasks; the call itself only moves.
  auto held = std::make_shared<desk::Call>(std::move(call));
  app.tasks().spawn([&transfers, held, body] { body(transfers, std::move(*held)); });
}

// The seven commands: each name with its handler, answered at once on the
// calling thread, or its task body, run on the pool.
struct CommandEntry {
  std::string_view name;
  void (*at_once)(desk::Call&);
  void (*on_pool)(Transfers&, desk::Call);
};

constexpr CommandEntry kCommands[] = {
    {"fs_home", fs_home, nullptr},
    {"fs_list", fs_list, nullptr},
    {"fs_parent", fs_parent, nullptr},
    {"get_app_info", get_app_info, nullptr},
    {"get_server_port", get_server_port, nullptr},
    {"fs_upload_to_remote", nullptr, fs_upload_to_remote},
    {"fs_download_from_remote", nullptr, fs_download_from_remote},
};

}  // namespace

bool dispatch_command(Host& host, desk::App& app, desk::Call& call) {
  // Exact, case-sensitive, whole-name selection.
  for (const CommandEntry& entry : kCommands) {
    if (entry.name != call.command()) continue;
    if (entry.on_pool)
      start_task(host, app, call, entry.on_pool);
    else
      entry.at_once(call);
    return true;
  }
  return false;
}

desk::CommandHandler command_handler(Host& host) {
  return [&host](desk::App& app, desk::Call& call) { return dispatch_command(host, app, call); };
}

}  // namespace twk
