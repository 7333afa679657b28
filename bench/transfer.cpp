// Uploads and downloads a 1 GiB file through the two transfer commands and
// through curl (`curl --data-binary @FILE`, `curl -o FILE`) against the same
// loopback server in the same run, and prints the time ratios and the peak
// memory of each side. curl holds a --data-binary file in memory only below
// 1 GiB; for a file that large it streams the upload with --upload-file.
// A last row runs two uploads and two downloads of the file at once through
// the commands and gives the peak growth of that.
//
//   bench_transfer [scratch-dir] [MiB]   (defaults: the system's temporary
//                                          directory, 1024)
//
// The server runs in a child process of its own, so that this process's
// peak memory is the transfers' alone: it takes an upload's body into a
// small buffer and throws it away, and sends a download's body from the
// file with sendfile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/call.h"
#include "src/commands/commands.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The transfers' client and queues, as the host would own them.
twk::Transfers& bench_transfers() {
  static twk::TransfersHandle transfers = twk::make_transfers();
  return *transfers;
}

// ------------------------------------------------------------------ server

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_text(int fd, const std::string& text) { return send_all(fd, text.data(), text.size()); }

void serve_connection(int fd, const std::string& file) {
  std::vector<char> buffer(1 << 20);
  std::string head;
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    head.append(buffer.data(), static_cast<std::size_t>(n));
  }
  std::size_t have = head.size() - end - 4;
  std::string lower = head.substr(0, end);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("post ", 0) == 0) {
    std::size_t at = lower.find("\r\ncontent-length:");
    std::size_t length = at == std::string::npos ? 0 : std::stoull(lower.substr(at + 17));
    if (lower.find("\r\nexpect:") != std::string::npos && have < length)
      send_text(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    while (have < length) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
    }
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || ::fstat(in, &st) != 0) return;
  send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n");
  off_t offset = 0;
  while (offset < st.st_size)
    if (::sendfile(fd, in, &offset, static_cast<std::size_t>(st.st_size - offset)) <= 0) break;
  ::close(in);
}

// Forks the server; returns its pid and sets `port`.
pid_t start_server(const std::string& file, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread([client, file] {
        serve_connection(client, file);
        ::close(client);
      }).detach();
    }
  }
  ::close(fd);
  return pid;
}

// ----------------------------------------------------------- measurements

long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

long vm_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

void reset_hwm() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
  double seconds = 1e30;  // best of the rounds
  long peak_kib = 0;      // the most the peak resident set grew in one round
};

class WaitingSink : public desk::ReplySink {
 public:
  void send(bool ok, std::string json_text) override {
    std::lock_guard lock(mutex_);
    ok_ = ok;
    text_ = std::move(json_text);
    done_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    if (!ok_) {
      std::fprintf(stderr, "transfer failed: %s\n", text_.c_str());
      std::exit(1);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false, ok_ = false;
  std::string text_;
};

void ours_once(bool upload, std::uint16_t port, const std::string& local, Run& run) {
  reset_hwm();
  long before = vm_rss_kib();
  auto sink = std::make_shared<WaitingSink>();
  nlohmann::json args = {{"port", port}, {"serverId", "srv"}, {"localPath", local}};
  if (upload)
    args["remoteDir"] = "/in";
  else
    args["remotePath"] = "/big.bin";
  auto t0 = Clock::now();
  desk::Call call(upload ? "fs_upload_to_remote" : "fs_download_from_remote", std::move(args),
                  {"main", "main", "twk://localhost"}, sink);
  if (upload)
    twk::fs_upload_to_remote(bench_transfers(), std::move(call));
  else
    twk::fs_download_from_remote(bench_transfers(), std::move(call));
  sink->wait();
  run.seconds = std::min(run.seconds, std::chrono::duration<double>(Clock::now() - t0).count());
  run.peak_kib = std::max(run.peak_kib, vm_hwm_kib() - before);
}

// Two uploads and two downloads at once; only the peak growth counts.
long ours_together(std::uint16_t port, const std::string& source, const fs::path& root) {
  reset_hwm();
  long before = vm_rss_kib();
  std::vector<std::shared_ptr<WaitingSink>> sinks;
  std::vector<std::string> targets;
  for (int i = 0; i < 2; ++i) {
    targets.push_back((root / ("together" + std::to_string(i) + ".bin")).string());
    for (bool upload : {true, false}) {
      auto sink = std::make_shared<WaitingSink>();
      nlohmann::json args = {{"port", port}, {"serverId", "srv"}};
      if (upload) {
        args["remoteDir"] = "/in";
        args["localPath"] = source;
      } else {
        args["remotePath"] = "/big.bin";
        args["localPath"] = targets.back();
      }
      desk::Call call(upload ? "fs_upload_to_remote" : "fs_download_from_remote",
                      std::move(args), {"main", "main", "twk://localhost"}, sink);
      if (upload)
        twk::fs_upload_to_remote(bench_transfers(), std::move(call));
      else
        twk::fs_download_from_remote(bench_transfers(), std::move(call));
      sinks.push_back(sink);
    }
  }
  for (auto& sink : sinks) sink->wait();
  long grown = vm_hwm_kib() - before;
  for (const std::string& target : targets) fs::remove(target);
  return grown;
}

// curl reads a --data-binary file into memory only up to just under 1 GiB;
// a larger file it can only stream (--upload-file), which it then does.
constexpr std::uintmax_t kCurlMemoryLimit = std::uintmax_t{1} << 30;
bool curl_reads_whole(const std::string& file) { return fs::file_size(file) < kCurlMemoryLimit; }

void curl_once(bool upload, std::uint16_t port, const std::string& local, Run& run) {
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string url = upload ? base + "/api/sftp/upload?serverId=srv&path=%2Fin&name=big.bin"
                           : base + "/api/sftp/download?serverId=srv&path=%2Fbig.bin";
  std::string data = "@" + local;
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    if (upload && curl_reads_whole(local))
      ::execlp("curl", "curl", "-s", "-f", "--noproxy", "*", "-H",
               "Content-Type: application/octet-stream", "--data-binary", data.c_str(),
               url.c_str(), static_cast<char*>(nullptr));
    else if (upload)
      ::execlp("curl", "curl", "-s", "-f", "--noproxy", "*", "-H",
               "Content-Type: application/octet-stream", "-X", "POST", "--upload-file",
               local.c_str(), url.c_str(), static_cast<char*>(nullptr));
    else
      ::execlp("curl", "curl", "-s", "-f", "--noproxy", "*", "-o", local.c_str(), url.c_str(),
               static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (status %d)\n", status);
    std::exit(1);
  }
  run.seconds = std::min(run.seconds, std::chrono::duration<double>(Clock::now() - t0).count());
  run.peak_kib = std::max(run.peak_kib, usage.ru_maxrss);
}

void make_file(const std::string& path, std::size_t mib) {
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (std::size_t m = 0; m < mib; ++m) {
    block[0] = static_cast<char>(m);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      std::perror("write");
      std::exit(1);
    }
  }
  ::close(fd);
}

// Removed however the run ends, so no gigabyte is left behind.
fs::path scratch_root;
pid_t server_pid = -1;
void clean_up() {
  if (server_pid > 0) {
    ::kill(server_pid, SIGKILL);
    ::waitpid(server_pid, nullptr, 0);
  }
  std::error_code ignored;
  if (!scratch_root.empty()) fs::remove_all(scratch_root, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  fs::path root = scratch / ("bench_transfer." + std::to_string(getpid()));
  fs::create_directories(root);
  scratch_root = root;
  std::atexit(clean_up);
  std::string source = (root / "big.bin").string();
  make_file(source, mib);

  std::uint16_t port = 0;
  server_pid = start_server(source, port);
  std::string ours_target = (root / "ours.bin").string();
  std::string curl_target = (root / "curl.bin").string();

  constexpr int kRounds = 3;
  Run up_ours, up_curl, down_ours, down_curl;
  // In turn, so that a slow moment of the machine falls on both sides.
  for (int round = 0; round < kRounds; ++round) {
    ours_once(true, port, source, up_ours);
    curl_once(true, port, source, up_curl);
    ours_once(false, port, ours_target, down_ours);
    curl_once(false, port, curl_target, down_curl);
  }
  bool same = fs::file_size(ours_target) == fs::file_size(source) &&
              fs::file_size(curl_target) == fs::file_size(source);
  fs::remove(curl_target);
  long together_kib = ours_together(port, source, root);


  std::printf("%zu MiB through a loopback server, best of %d; curl uploads with %s\n\n", mib,
              kRounds,
              static_cast<std::uintmax_t>(mib) << 20 < kCurlMemoryLimit
                  ? "--data-binary @FILE"
                  : "-X POST --upload-file FILE (its --data-binary stops short of 1 GiB)");
  std::printf("%-9s %10s %10s %8s %16s %14s\n", "", "ours s", "curl s", "ratio", "ours peak MiB*",
              "curl peak MiB");
  auto row = [&](const char* name, const Run& a, const Run& b) {
    std::printf("%-9s %10.3f %10.3f %8.2f %16.1f %14.1f\n", name, a.seconds, b.seconds,
                a.seconds / b.seconds, a.peak_kib / 1024.0, b.peak_kib / 1024.0);
  };
  row("upload", up_ours, up_curl);
  row("download", down_ours, down_curl);
  std::printf("%-9s %10s %10s %8s %16.1f %14s\n", "4 at once", "", "", "", together_kib / 1024.0,
              "");
  std::printf("\nratio: our time over curl's (goal: at most 1.0).\n");
  std::printf("* ours: growth of this process's peak resident set during one transfer,\n"
              "  or during two uploads and two downloads at once (\"4 at once\")\n"
              "  (goal: at most 64 MiB, whatever the file's size);\n"
              "  curl: the child's whole peak resident set (ru_maxrss).\n");
  if (!same) std::printf("\nthe downloaded files do not match the source's size\n");
  return same ? 0 : 1;
}
