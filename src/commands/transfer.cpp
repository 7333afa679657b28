// The two transfer commands. They run on a worker of the task pool, which
// owns the call until the transfer answers it. Both go through the local web
// server, which speaks SFTP to the remote machine on our behalf.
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
// - Two downloads to the same target at once share its ".part" file; they
//   are not coordinated, and the later rename wins.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/commands/commands.h"
#include "src/commands/fs_list.h"
#include "src/commands/http_client.h"
#include "src/commands/os_error.h"
#include "src/commands/path_rules.h"
#include "src/commands/query_encoding.h"
#include "src/commands/status_text.h"

namespace twk {

namespace {

constexpr std::string_view kFileTooLarge = "file too large to hold in memory";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = os_error_text(errno);
      return false;
    }
    if (n == 0) {
      error = "failed to write whole buffer";
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool upload(std::uint16_t port, const std::string& server_id, const std::string& remote_dir,
            const std::string& local_path, std::string& error) {
  // The name is taken by the rules of the system the file is opened on: on
  // Linux a backslash is part of a name, and "C:" is a name like any other.
  std::optional<std::string_view> name = file_name(local_path, kNativePathRules);
  if (!name) {
    error = "bad local path";
    return false;
  }

  if (has_nul(local_path)) {
    error = "open local: " + std::string(kNulInPath);
    return false;
  }
  Fd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    error = "open local: " + os_error_text(errno);
    return false;
  }
  // Opening a directory for reading succeeds here; it is still no file to
  // send, and it is refused where the open is refused elsewhere.
  std::size_t size = 0;
  struct stat st;
  if (::fstat(file.get(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      error = "open local: " + os_error_text(EISDIR);
      return false;
    }
    if (st.st_size > 0) size = static_cast<std::size_t>(st.st_size);
  }

  std::string url = server_url(port, "/api/sftp/upload") +
                    "?serverId=" + encode_query_value(server_id) +
                    "&path=" + encode_query_value(remote_dir) +
                    "&name=" + encode_query_value(*name);

  std::string data;
  if (!read_whole(file.get(), size, data, error)) {
    error = "read local: " + error;
    return false;
  }
  file.close();

  HttpAnswer answer = http_post(url, "application/octet-stream", data);
  if (answer.status == 0) {
    error = "post: " + answer.error;
    return false;
  }
  if (!successful(answer.status)) {
    error = "upload " + answer_text(answer);
    return false;
  }
  return true;
}

bool download(std::uint16_t port, const std::string& server_id, const std::string& remote_path,
              const std::string& local_path, std::string& error) {
  std::string url = server_url(port, "/api/sftp/download") +
                    "?serverId=" + encode_query_value(server_id) +
                    "&path=" + encode_query_value(remote_path);

  HttpAnswer answer = http_get(url);
  if (answer.status == 0) {
    error = "get: " + answer.error;
    return false;
  }
  if (!successful(answer.status)) {
    error = "download " + answer_text(answer);
    return false;
  }
  if (!answer.error.empty()) {
    error = "read body: " + answer.error;
    return false;
  }

  // The file lands beside its target and is moved over it only when whole,
  // so a file already at the target stays as it was until then.
  std::string temporary = local_path + ".part";
  if (has_nul(temporary)) {
    error = "create tmp: " + std::string(kNulInPath);
    return false;
  }
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    error = "create tmp: " + os_error_text(errno);
    return false;
  }
  if (!write_whole(file.get(), answer.body, error)) {
    error = "write tmp: " + error;
    return false;
  }
  file.close();
  if (::rename(temporary.c_str(), local_path.c_str()) != 0) {
    error = "rename: " + os_error_text(errno);
    return false;
  }
  return true;
}

void reply(desk::Call& call, bool ok, const std::string& error) {
  if (ok)
    call.resolve(std::string("null"));
  else
    call.reject(error);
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
  bool ok = upload(port, server_id, remote_dir, local_path, error);
  reply(call, ok, error);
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
  bool ok = download(port, server_id, remote_path, local_path, error);
  reply(call, ok, error);
}

}  // namespace twk
