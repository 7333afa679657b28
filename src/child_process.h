// Child processes of the host: started with fork and exec, ended by force.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace twk {

// How a child ended: with an exit code (0 to 255, whatever its value), or
// ended by a signal, never both.
struct ChildEnd {
  enum class Kind { Exited, Signaled };
  Kind kind;
  int number;  // the exit code, or the signal's number

  static ChildEnd exited(int code) { return {Kind::Exited, code}; }
  static ChildEnd signaled(int signal) { return {Kind::Signaled, signal}; }
  bool by_signal() const { return kind == Kind::Signaled; }
  bool operator==(const ChildEnd&) const = default;
};

// What to start. The child gets the host's whole environment with `env`
// added (replacing variables of the same name), its standard streams, and
// its working directory unless `cwd` names another.
struct ChildSpec {
  std::filesystem::path program{};
  std::vector<std::string> args{};  // after the program's own name
  std::vector<std::pair<std::string, std::string>> env{};
  std::filesystem::path cwd{};
};

// The handle of one started child. Dropping the handle lets go of the child
// without ending it; only kill_and_reap ends it.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL, then waits for the child to end with no limit. Errors (a child
  // that has ended already) are ignored.
  void kill_and_reap();
  // How it ended, when it has. The child is left unreaped for
  // kill_and_reap. None while it runs.
  std::optional<ChildEnd> ended() const;

 private:
  pid_t pid_;
};

// Starts the child. The child dies with the host (SIGKILL when the calling
// thread ends, which for the main thread is the process). None when it could not be started (fork, working directory or exec
// failed), with the errno in `error` when given.
std::optional<ChildProcess> spawn_child(const ChildSpec& spec, int* error = nullptr);

// A lock around an optional child handle.
class ChildSlot {
 public:
  // Stores `child`; a handle already there is let go of, its process left
  // running.
  void store(ChildProcess child);
  // Kills and reaps the child if there is one, under the lock, and leaves
  // the slot empty.
  void stop();
  bool empty() const;
  // The child's ended() under the lock; none too when the slot is empty.
  std::optional<ChildEnd> ended() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ChildProcess> child_;  // guarded by mutex_
};

}  // namespace twk
