// The two local services, started as `node` children from the resource
// directory: the web server on the selected port and the PTY server on 3099.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "desk/resources.h"
#include "src/child_process.h"

namespace twk {

// The two children, each in its slot, and when the PTY server was started.
// Every function below acts on the one it is given; the host owns it.
struct Services {
  ChildSlot web_server;
  ChildSlot pty_server;
  std::chrono::steady_clock::time_point pty_started_at{};  // main thread only
};

std::optional<std::filesystem::path> find_node_runtime(const desk::Resources& resources);
std::optional<std::filesystem::path> find_server_script(const desk::Resources& resources,
                                                        std::string_view relative);

// Reuses a server already on `port` or starts one and waits for it; then
// publishes the port (not when the runtime or the script is missing).
void start_web_server(Services& services, const desk::Resources& resources, std::uint16_t port);
// Waits until something accepts connections on `port` (at most 80 tries,
// 250 ms apart). Silent, unless the web server it started has ended: that
// ends the wait at once, with a line saying how it ended.
void wait_for_server(Services& services, std::uint16_t port);
// Starts the PTY server unless port 3099 is already taken, and reports it
// started only when it is still running a moment later (or listens).
void start_pty_server(Services& services, const desk::Resources& resources);

// Terminate and reap the child if any, then delete its file. Never fail;
// harmless to call again.
void stop_web_server(Services& services);
void stop_pty_server(Services& services);

// Sleeps for the given time, or less when the program is asked to stop;
// true then, and the wait it serves gives up.
using WaitPause = std::function<bool(std::chrono::milliseconds)>;

// The limits of the wait for the web server; tests shorten them and read
// back how many attempts were made.
struct ServerWait {
  int attempts = 80;
  std::chrono::milliseconds pause{250};
  WaitPause sleep{};  // a plain sleep when empty
  int made = 0;      // attempts made by the last wait
  bool stopped = false;  // the last wait gave up on a stop
};
void wait_for_server(Services& services, std::uint16_t port, ServerWait& wait);
void start_web_server(Services& services, const desk::Resources& resources, std::uint16_t port,
                      ServerWait& wait);

// How long start_pty_server watches a new PTY server for an early end
// (less once it listens); the pause between looks is `sleep`'s.
struct PtyCheck {
  std::chrono::milliseconds grace{500};
  WaitPause sleep{};
};
void start_pty_server(Services& services, const desk::Resources& resources, const PtyCheck& check);

// The two starts in halves, so that the PTY server comes up while the host
// waits for the web server (which is what start-up time is mostly made of).
// launch_web_server: the reuse test or the start (with their lines);
// finish_web_server: the wait after a start, then the publish, unless the
// runtime or script was missing.
enum class WebLaunch { Missing, Reused, Started, SpawnFailed };
WebLaunch launch_web_server(Services& services, const desk::Resources& resources,
                            std::uint16_t port);
void finish_web_server(Services& services, std::uint16_t port, WebLaunch launch, ServerWait& wait);
// launch_pty_server: true when a child was started; check_pty_server then
// reports how it fared, counting its grace from the start.
bool launch_pty_server(Services& services, const desk::Resources& resources);
void check_pty_server(Services& services, const PtyCheck& check);

}  // namespace twk
