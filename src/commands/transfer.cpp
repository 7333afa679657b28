// The two transfer commands. They start on a worker of the task pool, which
// decodes the call and opens the local file before the request; the
// exchange with the web server, which speaks SFTP to the remote machine on
// our behalf, then runs on the transfers' HTTP client, which holds no worker
// while it waits, and a download's last file steps after the answer run on
// the transfers' own workers.
//
// Choices worth knowing:
// - No time limit. The web server answers an upload only once it has passed
//   the file on over SFTP, and starts a download's answer only once it has
//   it, so a long silence is normal for a large file on a slow link, and any
//   fixed bound would cut such transfers off. A server that dies closes the
//   connection, which ends the call with the client's error.
// - Files stream: a transfer holds a fixed amount of its file in memory
//   (the client's buffers), whatever its size. The reads of an upload and
//   the writes of a download run on the client's thread as the connection
//   takes or brings each piece, in steps of at most a megabyte.
// - An upload declares the size that the open file had and sends exactly
//   that many bytes. A file that grows meanwhile is sent up to that size,
//   as scp does; one that turns out shorter ends the call with "read local:
//   the file changed while it was being sent", and the request is aborted
//   so that the server never takes a short body for a whole file. A file
//   whose size the system cannot give, or gives as 0 (the kernel's own
//   files under /proc say 0 and yet have contents), is read whole first,
//   since its length must be known before the request starts.
// - An upload resolves as soon as a 2xx status is in; that answer's body
//   is not read, so one that comes late or never holds nothing up.
// - A download writes its body into the ".part" file as it arrives. Should
//   the body break off, the ".part" holds a piece of an answer and is
//   removed (even a leftover of an earlier failure, which it has replaced),
//   so nothing is left locally; a failed write leaves it as written. The
//   ".part" is opened and written without waiting, so a FIFO put there
//   fails the call rather than stall the client's thread.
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

#include <algorithm>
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
// Only for files whose size is not known beforehand.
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

}  // namespace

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

void TransfersDeleter::operator()(Transfers* transfers) const { delete transfers; }

TransfersHandle make_transfers() { return TransfersHandle(new Transfers); }

namespace {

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

// Sends the open file from where it stands, exactly `size` bytes of it.
class FileBody : public BodySource {
 public:
  FileBody(FileDescriptor fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  bool read(char* into, std::size_t room, std::size_t& got, std::string& error) override {
    std::uint64_t left = size_ - sent_;
    got = 0;
    if (left == 0 || room == 0) return true;
    std::size_t want = left < room ? static_cast<std::size_t>(left) : room;
    for (;;) {
      ssize_t n = ::read(fd_.get(), into, want);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        sent_ += got;
        return true;
      }
      if (n == 0) {
        error = "read local: the file changed while it was being sent";
        return false;
      }
      if (errno != EINTR) {
        error = "read local: " + os_error_text(errno);
        return false;
      }
    }
  }

 private:
  FileDescriptor fd_;
  std::uint64_t size_;
  std::uint64_t sent_ = 0;
};

// Sends bytes already read whole.
class HeldBody : public BodySource {
 public:
  explicit HeldBody(std::string data) : data_(std::move(data)) {}

  std::uint64_t size() const override { return data_.size(); }

  bool read(char* into, std::size_t room, std::size_t& got, std::string&) override {
    got = std::min(room, data_.size() - at_);
    data_.copy(into, got, at_);
    at_ += got;
    return true;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

// The local steps of an upload, up to the body to send: null with `error`
// set when the call is to be rejected.
std::unique_ptr<BodySource> open_upload(const std::string& local_path, std::string& name,
                                        std::string& error) {
  // The name is taken by the rules of the system the file is opened on: on
  // Linux a backslash is part of a name, and "C:" is a name like any other.
  std::optional<std::string_view> file = file_name(local_path, kNativePathRules);
  if (!file) {
    error = "bad local path";
    return nullptr;
  }
  name = std::string(*file);

  if (has_nul(local_path)) {
    error = "open local: " + std::string(kNulInPath);
    return nullptr;
  }
  // Some devices act on being opened; what is no file is refused unopened.
  struct stat st;
  if (::stat(local_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    error = not_regular(st.st_mode);
    return nullptr;
  }
  // Without waiting: a FIFO put there since would otherwise block the open.
  FileDescriptor fd(::open(local_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    error = "open local: " + os_error_text(errno);
    return nullptr;
  }
  // Opening a directory for reading succeeds here; it is still no file to
  // send, and it is refused where the open is refused elsewhere.
  std::uint64_t size = 0;
  if (::fstat(fd.get(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      error = "open local: " + os_error_text(EISDIR);
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      error = not_regular(st.st_mode);
      return nullptr;
    }
    if (st.st_size > 0) size = static_cast<std::uint64_t>(st.st_size);
  }
  if (size > 0) return std::make_unique<FileBody>(std::move(fd), size);
  std::string data;
  if (!read_whole(fd.get(), 0, data, error)) {
    error = "read local: " + error;
    return nullptr;
  }
  return std::make_unique<HeldBody>(std::move(data));
}

// The ".part" file of a download, written as the body arrives.
class PartFile : public BodyReceiver {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  bool begin(std::string& error) override {
    if (has_nul(path_)) {
      error = "create tmp: " + std::string(kNulInPath);
      return false;
    }
    // Without waiting, and written so too: on a file or a device that makes
    // no difference, while a FIFO put there fails the call rather than stall
    // the client's thread, which every other transfer shares.
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
    if (fd_.get() < 0) {
      error = "create tmp: " + os_error_text(errno);
      return false;
    }
    return true;
  }

  bool take(std::string_view data, std::string& error) override {
    if (write_whole(fd_.get(), data, error)) return true;
    error = "write tmp: " + error;
    return false;
  }

  void close() { fd_.reset(); }

  // Removes the file once this download has opened it: it then holds a
  // piece of this answer, whether made now or left by an earlier failure.
  void discard() {
    if (fd_.get() < 0) return;
    fd_.reset();
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  FileDescriptor fd_;
};

// One download from its request to its reply; it holds its target's place
// in the queue until it has answered.
struct Download {
  Transfers& transfers;
  desk::Call call;
  std::string url;
  std::string local_path;
  std::shared_ptr<PartFile> part;

  void finish(bool ok, const std::string& error) {
    reply(call, ok, error);
    transfers.targets.leave(local_path);
  }
};

// The last file steps once the whole body is in the ".part" file.
bool put_in_place(PartFile& part, const std::string& local_path, std::string& error) {
  part.close();
  if (::rename(part.path().c_str(), local_path.c_str()) != 0) {
    error = "rename: " + os_error_text(errno);
    return false;
  }
  return true;
}

void start_download(const std::shared_ptr<Download>& job) {
  job->part = std::make_shared<PartFile>(job->local_path + ".part");
  job->transfers.http.get(job->url, job->part, [job](HttpAnswer answer) {
    if (answer.status == 0 && answer.local_error.empty())
      return job->finish(false, "get: " + answer.error);
    if (answer.local_error.empty() && !successful(answer.status))
      return job->finish(false, "download " + answer_text(answer));
    // Closing, removing or moving the file: not on the client's thread,
    // where every other exchange would wait for it.
    job->transfers.files.spawn([job, answer = std::move(answer)] {
      std::string error;
      bool ok = false;
      if (!answer.local_error.empty()) {
        job->part->close();  // a failed write leaves the ".part" as written
        error = answer.local_error;
      } else if (!answer.error.empty()) {
        job->part->discard();
        error = "read body: " + answer.error;
      } else {
        ok = put_in_place(*job->part, job->local_path, error);
      }
      job->finish(ok, error);
    });
  });
}

}  // namespace

// Both commands read their keys one at a time, in order: the first key that
// is missing or of the wrong type is the one reported, and nothing after it
// is looked at.

void fs_upload_to_remote(Transfers& transfers, desk::Call call) {
  std::uint16_t port = 0;
  std::string server_id, remote_dir, local_path, error;
  if (!call.decode("port", port, error) || !call.decode("serverId", server_id, error) ||
      !call.decode("remoteDir", remote_dir, error) ||
      !call.decode("localPath", local_path, error)) {
    call.reject(error);
    return;
  }
  std::string name;
  std::unique_ptr<BodySource> body = open_upload(local_path, name, error);
  if (!body) {
    call.reject(error);
    return;
  }
  std::string url = server_url(port, "/api/sftp/upload") +
                    "?serverId=" + encode_query_value(server_id) +
                    "&path=" + encode_query_value(remote_dir) +
                    "&name=" + encode_query_value(name);
  auto held = std::make_shared<desk::Call>(std::move(call));
  transfers.http.post(std::move(url), "application/octet-stream", std::move(body),
                      [held](HttpAnswer answer) {
                        if (!answer.local_error.empty())
                          held->reject(answer.local_error);
                        else if (answer.status == 0)
                          held->reject("post: " + answer.error);
                        else if (!successful(answer.status))
                          held->reject("upload " + answer_text(answer));
                        else
                          held->resolve(std::string("null"));
                      });
}

void fs_download_from_remote(Transfers& transfers, desk::Call call) {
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
  auto job = std::make_shared<Download>(
      Download{transfers, std::move(call), std::move(url), local_path, nullptr});
  transfers.targets.enter(local_path, [job] { start_download(job); });
}

}  // namespace twk
