// The seven page commands, each answering its call exactly once.
#pragma once

#include "desk/call.h"

namespace twk {

// Answered at once, on the calling thread.
void fs_home(desk::Call& call);
void fs_list(desk::Call& call);
void fs_parent(desk::Call& call);
void get_app_info(desk::Call& call);
void get_server_port(desk::Call& call);

// Task bodies: they start on a worker of the shell's task pool and take the
// call over; it is answered once, possibly later and from another thread.
void fs_upload_to_remote(desk::Call call);
void fs_download_from_remote(desk::Call call);

}  // namespace twk
