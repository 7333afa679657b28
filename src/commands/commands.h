// The seven page commands, each answering its call exactly once.
#pragma once

#include <memory>

#include "desk/call.h"

namespace twk {

// Answered at once, on the calling thread.
void fs_home(desk::Call& call);
void fs_list(desk::Call& call);
void fs_parent(desk::Call& call);
void get_app_info(desk::Call& call);
void get_server_port(desk::Call& call);

// What the two transfers share: the HTTP client and its thread, the workers
// for a download's last file steps, and the queue of download targets.
// Dropping it stops the client first; calls still pending are rejected.
struct Transfers;
struct TransfersDeleter {
  void operator()(Transfers* transfers) const;
};
using TransfersHandle = std::unique_ptr<Transfers, TransfersDeleter>;
TransfersHandle make_transfers();

// Task bodies: they start on a worker of the shell's task pool and take the
// call over; it is answered once, possibly later and from another thread.
void fs_upload_to_remote(Transfers& transfers, desk::Call call);
void fs_download_from_remote(Transfers& transfers, desk::Call call);

}  // namespace twk
