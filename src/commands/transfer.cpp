// The two transfer commands. They run on a worker of the task pool, which
// owns the call until the transfer answers it.
#include "src/commands/commands.h"

namespace twk {

void fs_upload_to_remote(desk::Call call) {
  call.reject("fs_upload_to_remote is not available yet");
}

void fs_download_from_remote(desk::Call call) {
  call.reject("fs_download_from_remote is not available yet");
}

}  // namespace twk
