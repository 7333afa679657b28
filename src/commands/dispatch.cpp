#include "src/commands/dispatch.h"

#include <memory>
#include <string_view>

#include "src/commands/commands.h"

namespace twk {

namespace {

enum class Command {
  None,
  FsHome,
  FsList,
  FsParent,
  GetAppInfo,
  GetServerPort,
  FsUploadToRemote,
  FsDownloadFromRemote,
};

// Exact, case-sensitive, whole-name selection. The seven names come in six
// lengths, so the length leaves at most two candidates to compare.
Command select(std::string_view name) {
  switch (name.size()) {
    case 7:
      if (name == "fs_home") return Command::FsHome;
      if (name == "fs_list") return Command::FsList;
      break;
    case 9:
      if (name == "fs_parent") return Command::FsParent;
      break;
    case 12:
      if (name == "get_app_info") return Command::GetAppInfo;
      break;
    case 15:
      if (name == "get_server_port") return Command::GetServerPort;
      break;
    case 19:
      if (name == "fs_upload_to_remote") return Command::FsUploadToRemote;
      break;
    case 23:
      if (name == "fs_download_from_remote") return Command::FsDownloadFromRemote;
      break;
  }
  return Command::None;
}

// The transfers hold their call for as long as the network takes, so they
// run on the task pool; the call moves into the task whole, undecoded.
void start_task(desk::App& app, desk::Call& call, void (*body)(desk::Call)) {
  // The pool takes copyable tasks; the call itself only moves.
  auto held = std::make_shared<desk::Call>(std::move(call));
  app.tasks().spawn([held, body] { body(std::move(*held)); });
}

}  // namespace

bool dispatch_command(desk::App& app, desk::Call& call) {
  switch (select(call.command())) {
    case Command::None: return false;
    case Command::FsHome: fs_home(call); break;
    case Command::FsList: fs_list(call); break;
    case Command::FsParent: fs_parent(call); break;
    case Command::GetAppInfo: get_app_info(call); break;
    case Command::GetServerPort: get_server_port(call); break;
    case Command::FsUploadToRemote: start_task(app, call, fs_upload_to_remote); break;
    case Command::FsDownloadFromRemote: start_task(app, call, fs_download_from_remote); break;
  }
  return true;
}

}  // namespace twk
