// The two transfer commands. They start on a worker of the task pool, which
// decodes the call and does the local file work before the request; the
// exchange with the web server, which speaks SFTP to the remote machine on
// our behalf, then runs on the transfers' HTTP client, which holds no worker
// while it waits, and a download's file work after the answer runs on the
// transfers' own workers.
//
// Choices worth knowing:
// - No time limit. The web server answers an upload only once it has passed
//   the file on over SFTP, and starts a download's answer only once it has
//   it, so a long silence is normal for a large file on a slow link, and any
//   fixed bound would cut such transfers off. A server that dies closes the
//   connection, which ends the call with the client's error.
// - Both sides hold the whole file in memory. When it cannot be had, the
//   upload rejects with "read local: file too large to hold in memory" and
//   the download with "read body: response body too large to hold in
//   memory"; nothing is written then.
// - One download per target at a time. Two downloads to the same
//   `localPath` would share its ".part" file, so a download whose target is
//   already being downloaded waits (holding no thread) until that one has
//   answered, then runs; each success thus leaves that download's bytes in
//   the file. Targets are told apart by their text as given.
// - Only a regular file is uploaded. A FIFO would block until a writer came
//   and a device such as /dev/zero would be read until memory ran out, so
//   anything else is refused before it is read, and opened without waiting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "desk/task_pool.h"
#include "src/commands/commands.h"
#include "src/commands/fs_list.h"
#include "src/commands/http_client.h"
#include "src/commands/large_pages.h"
#include "src/commands/os_error.h"
#include "src/commands/path_rules.h"
#include "src/commands/query_encoding.h"
#include "src/commands/status_text.h"
#include "src/file_descriptor.h"

namespace twk {

namespace {

constexpr std::string_view kFileTooLarge = "file too large to hold in memory";


bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool successful(long status) { return status >= 200 && status <= 299; }

std::string server_url(std::uint16_t port, std::string_view route) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(route);
}

// The {status}: {body} part of a rejection for an answer outside 2xx. A body
// that broke off shows as nothing at all.
std::string answer_text(const HttpAnswer& answer) {
  return status_text(answer.status) + ": " +
         (answer.error.empty() ? utf8_lossy(answer.body) : std::string());
}

// Reads `fd` from where it stands to its end into `data`, which is reserved
// to `size` first so that a file of unchanged size never makes it grow.
bool read_whole(int fd, std::size_t size, std::string& data, std::string& error) {
  try {
    reserve_large(data, size);
    data.resize(size);
    std::size_t used = 0;
    for (;;) {
      ssize_t n;
      if (used < data.size()) {
        n = ::read(fd, data.data() + used, data.size() - used);
        if (n > 0) used += static_cast<std::size_t>(n);
      } else {
        // The buffer is full: the file has ended here, or it has grown since
        // its size was taken. A small probe tells which without growing a
        // buffer for nothing.
        char more[16384];
        n = ::read(fd, more, sizeof more);
        if (n > 0) {
          data.append(more, static_cast<std::size_t>(n));
          used = data.size();
          data.resize(data.capacity());
        }
      }
      if (n == 0) break;
      if (n < 0 && errno != EINTR) {
        error = os_error_text(errno);
        return false;
      }
    }
    data.resize(used);
  } catch (const std::bad_alloc&) {
    error = kFileTooLarge;
    return false;
  } catch (const std::length_error&) {
    error = kFileTooLarge;
    return false;
  }
  return true;
}

// Writes all of `data`; a write that makes no progress is a failure too.
bool write_whole(int fd, std::string_view data, std::string& error) {
  int failed = write_all(fd, data);
  if (failed == 0) return true;
  error = failed < 0 ? std::string("failed to write whole buffer") : os_error_text(failed);
  return false;
}

// Downloads waiting for their target: one entry per target being
// downloaded, holding the downloads queued behind the running one.
class TargetQueue {
 public:
  // Runs `start` now when no download to `target` is running; otherwise
  // once those before it have left.
  void enter(const std::string& target, std::function<void()> start) {
    {
      std::lock_guard lock(mutex_);
      auto [it, fresh] = waiting_.try_emplace(target);
      if (!fresh) {
        it->second.push_back(std::move(start));
        return;
      }
    }
    start();
  }

  // The running download to `target` has answered: the next one starts.
  void leave(const std::string& target) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      auto it = waiting_.find(target);
      if (it == waiting_.end()) return;
      if (it->second.empty()) {
        waiting_.erase(it);
        return;
      }
      next = std::move(it->second.front());
      it->second.pop_front();
    }
    next();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<std::function<void()>>> waiting_;
};

// What the transfers share: the client that drives every exchange, the
// workers for a download's file steps after its answer, and the targets.
struct Transfers {
  TargetQueue targets;
  HttpClient http;
  desk::TaskPool files;

  // The client's thread hands work to the workers and the workers start
  // exchanges: the client stops first, so neither side outlives the other's
  // use of it. Calls still pending are then rejected as dropped.
  ~Transfers() { http.stop(); }
};

Transfers& transfers() {
  static Transfers shared;
  return shared;
}

void reply(desk::Call& call, bool ok, const std::string& error) {
  if (ok)
    call.resolve(std::string("null"));
  else
    call.reject(error);
}

const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "neither file nor directory";
}

std::string not_regular(mode_t mode) {
  return "open local: not a regular file (" + std::string(special_kind(mode)) + ")";
}

// The local steps of an upload, up to the bytes to send. False with `error`
// set when the call is to be rejected.
bool read_upload(const std::string& local_path, std::string& name, std::string& data,
                 std::string& error) {
  // The name is taken by the rules of the system the file is opened on: on
  // Linux a backslash is part of a name, and "C:" is a name like any other.
  std::optional<std::string_view> file = file_name(local_path, kNativePathRules);
  if (!file) {
    error = "bad local path";
    return false;
  }
  name = std::string(*file);

  if (has_nul(local_path)) {
    error = "open local: " + std::string(kNulInPath);
    return false;
  }
  // Some devices act on being opened; what is no file is refused unopened.
  struct stat st;
  if (::stat(local_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    error = not_regular(st.st_mode);
    return false;
  }
  // Without waiting: a FIFO put there since would otherwise block the open.
  FileDescriptor fd(::open(local_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    error = "open local: " + os_error_text(errno);
    return false;
  }
  // Opening a directory for reading succeeds here; it is still no file to
  // send, and it is refused where the open is refused elsewhere.
  std::size_t size = 0;
  if (::fstat(fd.get(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      error = "open local: " + os_error_text(EISDIR);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error = not_regular(st.st_mode);
      return false;
    }
    if (st.st_size > 0) size = static_cast<std::size_t>(st.st_size);
  }
  if (!read_whole(fd.get(), size, data, error)) {
    error = "read local: " + error;
    return false;
  }
  return true;
}

// One download from its request to its reply; it holds its target's place
// in the queue until it has answered.
struct Download {
  desk::Call call;
  std::string url;
  std::string local_path;

  void finish(bool ok, const std::string& error) {
    reply(call, ok, error);
    transfers().targets.leave(local_path);
  }
};

// The file steps after a whole 2xx answer.
bool store(const std::string& local_path, const std::string& body, std::string& error) {
  // The file lands beside its target and is moved over it only when whole,
  // so a file already at the target stays as it was until then.
  std::string temporary = local_path + ".part";
  if (has_nul(temporary)) {
    error = "create tmp: " + std::string(kNulInPath);
    return false;
  }
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    error = "create tmp: " + os_error_text(errno);
    return false;
  }
  if (!write_whole(file.get(), body, error)) {
    error = "write tmp: " + error;
    return false;
  }
  file.reset();
  if (::rename(temporary.c_str(), local_path.c_str()) != 0) {
    error = "rename: " + os_error_text(errno);
    return false;
  }
  return true;
}

void start_download(const std::shared_ptr<Download>& job) {
  transfers().http.get(job->url, [job](HttpAnswer answer) {
    if (answer.status == 0) return job->finish(false, "get: " + answer.error);
    if (!successful(answer.status)) return job->finish(false, "download " + answer_text(answer));
    if (!answer.error.empty()) return job->finish(false, "read body: " + answer.error);
    // Writing a large body takes a while: not on the client's thread, where
    // every other exchange would wait for it.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    transfers().files.spawn([job, body]() mutable {
      std::string error;
      bool ok = store(job->local_path, *body, error);
      body.reset();  // freed before the next download to this target starts
      job->finish(ok, error);
    });
  });
}

}  // namespace

// Both commands read their keys one at a time, in order: the first key that
// is missing or of the wrong type is the one reported, and nothing after it
// is looked at.

void fs_upload_to_remote(desk::Call call) {
  std::uint16_t port = 0;
  std::string server_id, remote_dir, local_path, error;
  if (!call.decode("port", port, error) || !call.decode("serverId", server_id, error) ||
      !call.decode("remoteDir", remote_dir, error) ||
      !call.decode("localPath", local_path, error)) {
    call.reject(error);
    return;
  }
  std::string name, data;
  if (!read_upload(local_path, name, data, error)) {
    call.reject(error);
    return;
  }
  std::string url = server_url(port, "/api/sftp/upload") +
                    "?serverId=" + encode_query_value(server_id) +
                    "&path=" + encode_query_value(remote_dir) +
                    "&name=" + encode_query_value(name);
  auto held = std::make_shared<desk::Call>(std::move(call));
  transfers().http.post(std::move(url), "application/octet-stream", std::move(data),
                        [held](HttpAnswer answer) {
                          if (answer.status == 0)
                            held->reject("post: " + answer.error);
                          else if (!successful(answer.status))
                            held->reject("upload " + answer_text(answer));
                          else
                            held->resolve(std::string("null"));
                        });
}

void fs_download_from_remote(desk::Call call) {
  std::uint16_t port = 0;
  std::string server_id, remote_path, local_path, error;
  if (!call.decode("port", port, error) || !call.decode("serverId", server_id, error) ||
      !call.decode("remotePath", remote_path, error) ||
      !call.decode("localPath", local_path, error)) {
    call.reject(error);
    return;
  }
  std::string url = server_url(port, "/api/sftp/download") +
                    "?serverId=" + encode_query_value(server_id) +
                    "&path=" + encode_query_value(remote_path);
  auto job = std::make_shared<Download>(Download{std::move(call), std::move(url), local_path});
  transfers().targets.enter(local_path, [job] { start_download(job); });
}

}  // namespace twk
