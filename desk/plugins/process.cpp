#include "desk/plugins/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/app.h"
#include "desk/resources.h"

extern char** environ;

namespace desk::plugins {

namespace {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

bool relaunch_after_exit(std::string& error) {
  // Once is enough: a second restart while the first is under way changes
  // nothing.
  static std::atomic<bool> armed{false};
  if (armed.load()) return true;
  std::optional<std::filesystem::path> exe = current_executable();
  if (!exe) {
    error = "restart: the running executable cannot be found";
    return false;
  }
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(exe->string());
  // Everything the child needs is made before the fork: after it, in a
  // process with many threads, only async-signal-safe calls are allowed.
  std::string path = exe->string();
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The child waits on a pipe whose only writer is this process: it reads
  // end-of-file once this process is gone, exit event and all, and only then
  // becomes the new instance. So the new one never meets the old one's
  // services, port file or session bus name.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("restart: pipe: ") + std::strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("restart: fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[1]);
    char byte;
    for (;;) {
      ssize_t n = read(fds[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors this process held without close-on-exec stay behind.
    syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  close(fds[0]);
  // fds[1] stays open until this process ends; that is the signal.
  armed.store(true);
  return true;
}

Plugin process_plugin(std::function<bool(std::string&)> relaunch) {
  Plugin plugin{"process", {}};
  plugin.commands["exit"] = [](App& app, Call call) {
    std::int64_t code = 0;
    std::string error;
    if (!call.decode("code", code, error)) return call.reject(error);
    if (code < INT_MIN || code > INT_MAX)
      return call.reject(invalid_args_text(call.command(), "code",
                                           "invalid value: integer `" + std::to_string(code) +
                                               "`, expected i32"));
    call.resolve(nlohmann::json(nullptr));
    app.exit(static_cast<int>(code));
  };
  plugin.commands["restart"] = [relaunch](App& app, Call call) {
    std::string error;
    if (!relaunch(error)) return call.reject(error);
    call.resolve(nlohmann::json(nullptr));
    app.exit(0);
  };
  return plugin;
}

}  // namespace desk::plugins
