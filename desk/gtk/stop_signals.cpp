#include "desk/gtk/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <thread>

namespace desk::gtk {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler may run on any thread and only sets the flag and writes one
// byte: both are async-signal-safe. The pipe is never drained, so it stays
// readable for the rest of the run.
std::atomic<bool> g_requested{false};
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[std::size(kSignals)];

void on_signal(int) {
  int saved = errno;
  g_requested.store(true);
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  if (g_pipe[0] >= 0) return;  // another one is active
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return;
  }
  g_requested.store(false);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &action, &g_previous[i]);
  installed_ = true;
}

StopSignals::~StopSignals() {
  if (!installed_) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

bool StopSignals::requested() const { return installed_ && g_requested.load(); }

bool StopSignals::wait(std::chrono::milliseconds limit) const {
  if (!installed_) {
    std::this_thread::sleep_for(limit);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!requested()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{g_pipe[0], POLLIN, 0};
    ::poll(&readable, 1, static_cast<int>(left.count()));
  }
  return true;
}

int StopSignals::fd() const { return installed_ ? g_pipe[0] : -1; }

}  // namespace desk::gtk
