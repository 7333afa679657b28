#include "src/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/file_descriptor.h"

extern char** environ;

namespace twk {

namespace {

// Everything the child needs, built before the fork: the host has other
// threads, so between fork and exec the child may only make
// async-signal-safe calls, and allocating is not one of them.
struct ExecImage {
  std::string program;
  std::string cwd;
  std::vector<std::string> strings;  // argv then envp texts, owned
  std::vector<char*> argv;
  std::vector<char*> envp;
};

bool has_name(const char* entry, const std::string& name) {
  return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

ExecImage prepare(const ChildSpec& spec) {
  ExecImage image;
  image.program = spec.program.string();
  image.cwd = spec.cwd.string();

  std::vector<std::string> arg_texts{image.program};
  arg_texts.insert(arg_texts.end(), spec.args.begin(), spec.args.end());

  std::vector<std::string> env_texts;
  for (char** entry = environ; entry && *entry; ++entry) {
    bool replaced = false;
    for (const auto& [name, value] : spec.env) replaced = replaced || has_name(*entry, name);
    if (!replaced) env_texts.emplace_back(*entry);
  }
  for (const auto& [name, value] : spec.env) env_texts.push_back(name + "=" + value);

  image.strings = std::move(arg_texts);
  std::size_t arg_count = image.strings.size();
  image.strings.insert(image.strings.end(), env_texts.begin(), env_texts.end());
  for (std::size_t i = 0; i < image.strings.size(); ++i)
    (i < arg_count ? image.argv : image.envp).push_back(image.strings[i].data());
  image.argv.push_back(nullptr);
  image.envp.push_back(nullptr);
  return image;
}

void write_errno(int fd, int error) {
  write_all(fd, std::string_view(reinterpret_cast<const char*>(&error), sizeof error));
}

// Runs in the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_child(const ExecImage& image, pid_t parent, int report_fd) {
  // The host's signal mask and ignored signals are its own business; the
  // child starts from the defaults.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &defaults, nullptr);
  }

  // Nothing on Linux ends a child whose parent died, so ask for SIGKILL
  // then. If the parent died before the request took effect, the child has
  // already been handed to another parent: end now.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    write_errno(report_fd, errno);
    _exit(127);
  }
  if (getppid() != parent) _exit(127);

  if (!image.cwd.empty() && chdir(image.cwd.c_str()) != 0) {
    write_errno(report_fd, errno);
    _exit(127);
  }
  execve(image.program.c_str(), image.argv.data(), image.envp.data());
  write_errno(report_fd, errno);
  _exit(127);
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_);
  pid_ = -1;
}

std::optional<ChildEnd> ChildProcess::ended() const {
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  // WNOWAIT: looked at, not reaped.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  // A child a signal ended reports CLD_KILLED or CLD_DUMPED; only CLD_EXITED
  // carries an exit code.
  if (info.si_code == CLD_EXITED) return ChildEnd::exited(info.si_status);
  return ChildEnd::signaled(info.si_status);
}

std::optional<ChildProcess> spawn_child(const ChildSpec& spec, int* error) {
  auto fail = [error](int code) -> std::optional<ChildProcess> {
    if (error) *error = code;
    return std::nullopt;
  };

  ExecImage image = prepare(spec);
  // The child reports a failed chdir or exec through this pipe; a
  // successful exec closes it (close-on-exec) and the parent reads nothing.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(code);
  }
  if (pid == 0) become_child(image, parent, report[1]);

  ::close(report[1]);
  int child_error = 0;
  std::size_t got = 0;
  char* into = reinterpret_cast<char*>(&child_error);
  while (got < sizeof child_error) {
    ssize_t n = ::read(report[0], into + got, sizeof child_error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  if (got == 0) return ChildProcess(pid);

  reap(pid);  // it has exited already, or is about to
  return fail(got == sizeof child_error ? child_error : EIO);
}

void ChildSlot::store(ChildProcess child) {
  std::lock_guard lock(mutex_);
  child_.reset();  // lets go of the old handle; its process keeps running
  child_.emplace(std::move(child));
}

void ChildSlot::stop() {
  std::lock_guard lock(mutex_);
  if (!child_) return;
  child_->kill_and_reap();
  child_.reset();
}

std::optional<ChildEnd> ChildSlot::ended() const {
  std::lock_guard lock(mutex_);
  return child_ ? child_->ended() : std::nullopt;
}

bool ChildSlot::empty() const {
  std::lock_guard lock(mutex_);
  return !child_.has_value();
}

}  // namespace twk
