#include "src/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "src/child_process.h"
#include "src/diagnostics.h"
#include "src/home.h"
#include "src/loopback.h"
#include "src/ports.h"

namespace twk {

namespace {

// Something is there, whatever it is (a file, a directory, ...): its
// metadata can be read.
bool is_present(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The program to start for a runtime path: "<path>.exe" when something is
// there, else the path itself.
std::filesystem::path program_for(const std::filesystem::path& runtime) {
  std::filesystem::path with_exe = runtime;
  with_exe += ".exe";
  return is_present(with_exe) ? with_exe : runtime;
}

// The children start in another directory than the host's, so the paths
// handed to them must not depend on the host's.
std::filesystem::path anchored(const std::filesystem::path& path) {
  std::error_code ignored;
  auto result = std::filesystem::absolute(path, ignored);
  return result.empty() ? path : result;
}

// The web server runs two levels above its script: in packages for
// packages/web/server.js. A script too near the root runs in ".".
std::filesystem::path web_server_directory(const std::filesystem::path& script) {
  std::filesystem::path package = script.parent_path();
  if (!script.has_parent_path() || !package.has_parent_path()) return ".";
  return package.parent_path();
}

std::filesystem::path pty_port_file_path() { return home_text() + "/.twk/pty-port"; }

constexpr std::chrono::milliseconds kPtyProbeLimit{100};
constexpr std::chrono::milliseconds kPtyLookInterval{20};

// Sleeps through `sleep` when given; true when it says to stop.
bool pause(const WaitPause& sleep, std::chrono::milliseconds length) {
  if (sleep) return sleep(length);
  std::this_thread::sleep_for(length);
  return false;
}

// "exit code 1", or "signal 9" for a child a signal ended.
std::string end_text(const ChildEnd& end) {
  return (end.by_signal() ? "signal " : "exit code ") + std::to_string(end.number);
}

// Deletes a file (never a directory); a missing file is no error worth
// telling.
void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace

std::optional<std::filesystem::path> find_node_runtime(const desk::Resources& resources) {
  if (auto bundled = resources.resolve("node"); bundled && is_present(*bundled)) return bundled;
  const auto& executable = resources.executable();
  if (executable && executable->has_parent_path()) {
    auto beside = executable->parent_path() / "node";
    if (is_present(beside)) return beside;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_server_script(const desk::Resources& resources,
                                                        std::string_view relative) {
  auto script = resources.resolve("server/" + std::string(relative));
  if (script && is_present(*script)) return script;
  return std::nullopt;
}

void start_web_server(Services& services, const desk::Resources& resources, std::uint16_t port) {
  ServerWait wait;
  start_web_server(services, resources, port, wait);
}

void start_web_server(Services& services, const desk::Resources& resources, std::uint16_t port,
                      ServerWait& wait) {
  finish_web_server(services, port, launch_web_server(services, resources, port), wait);
}

WebLaunch launch_web_server(Services& services, const desk::Resources& resources,
                            std::uint16_t port) {
  if (connect_loopback(port)) {
    diagnostic("Server already running on port " + std::to_string(port));
    return WebLaunch::Reused;
  }
  auto runtime = find_node_runtime(resources);
  if (!runtime) {
    diagnostic("bundled node binary not found");
    return WebLaunch::Missing;
  }
  auto script = find_server_script(resources, "packages/web/server.js");
  if (!script) {
    diagnostic("bundled Next.js server.js not found");
    return WebLaunch::Missing;
  }
  diagnostic("Starting Next.js on port " + std::to_string(port) + " via " + runtime->string());

  ChildSpec spec;
  spec.program = anchored(program_for(*runtime));
  spec.args = {anchored(*script).string()};
  spec.env = {{"PORT", std::to_string(port)}, {"HOSTNAME", "127.0.0.1"}};
  spec.cwd = anchored(web_server_directory(*script));
  auto child = spawn_child(spec);
  if (!child) {
    diagnostic("failed to spawn Next.js server");
    return WebLaunch::SpawnFailed;
  }
  services.web_server.store(std::move(*child));
  return WebLaunch::Started;
}

void finish_web_server(Services& services, std::uint16_t port, WebLaunch launch, ServerWait& wait) {
  if (launch == WebLaunch::Missing) return;
  if (launch == WebLaunch::Started) wait_for_server(services, port, wait);
  // Published after a reuse and after every start attempt, whether or not
  // the server came up; only a missing runtime or script leaves it unpublished.
  publish_server_port(port);
}

void wait_for_server(Services& services, std::uint16_t port) {
  ServerWait wait;
  wait_for_server(services, port, wait);
}

void wait_for_server(Services& services, std::uint16_t port, ServerWait& wait) {
  wait.made = 0;
  wait.stopped = false;
  while (wait.made < wait.attempts) {
    ++wait.made;
    if (connect_loopback(port)) return;
    // A server that has ended will never listen: waiting out the attempts
    // would only hold the window back.
    if (auto end = services.web_server.ended()) {
      diagnostic((end->by_signal() ? "Next.js server ended by " : "Next.js server ended with ") +
                 end_text(*end));
      return;
    }
    if (pause(wait.sleep, wait.pause)) {
      wait.stopped = true;
      return;
    }
  }
}

void start_pty_server(Services& services, const desk::Resources& resources) {
  start_pty_server(services, resources, PtyCheck{});
}

void start_pty_server(Services& services, const desk::Resources& resources, const PtyCheck& check) {
  if (launch_pty_server(services, resources)) check_pty_server(services, check);
}

bool launch_pty_server(Services& services, const desk::Resources& resources) {
  auto runtime = find_node_runtime(resources);
  if (!runtime) {
    diagnostic("bundled node binary not found, PTY server not started");
    return false;
  }
  auto script = find_server_script(resources, "pty-server.mjs");
  if (!script) {
    diagnostic("pty-server.mjs not found in bundle");
    return false;
  }
  // Its port is fixed: when another program holds it, a PTY server would
  // only die on it.
  if (probe_loopback(kPtyServerPort, kPtyProbeLimit) || !bind_loopback(kPtyServerPort)) {
    diagnostic("PTY server not started: port 3099 is already in use");
    return false;
  }
  diagnostic("Starting PTY server via " + runtime->string());

  ChildSpec spec;
  spec.program = anchored(program_for(*runtime));
  spec.args = {script->string()};
  spec.env = {{"PTY_PORT", std::to_string(kPtyServerPort)}};
  auto child = spawn_child(spec);
  if (!child) {
    diagnostic("failed to spawn PTY server");
    return false;
  }
  // In its slot at once, so that a stop before or during its check ends it.
  services.pty_server.store(std::move(*child));
  services.pty_started_at = std::chrono::steady_clock::now();
  return true;
}

void check_pty_server(Services& services, const PtyCheck& check) {
  // A script that fails (a missing module, the port taken after all) ends
  // within moments of its start; one that listens is up.
  auto deadline = services.pty_started_at + check.grace;
  while (true) {
    if (services.pty_server.empty()) return;  // stopped meanwhile
    if (auto end = services.pty_server.ended()) {
      services.pty_server.stop();  // reaps it
      diagnostic("PTY server not started: it ended at once with " + end_text(*end));
      return;
    }
    if (connect_loopback(kPtyServerPort) || std::chrono::steady_clock::now() >= deadline) break;
    if (pause(check.sleep, kPtyLookInterval)) return;  // stopping: say nothing more
  }
  diagnostic("PTY server started on port 3099");
}

void stop_web_server(Services& services) {
  services.web_server.stop();
  remove_quietly(port_file_path());
}

void stop_pty_server(Services& services) {
  services.pty_server.stop();
  remove_quietly(pty_port_file_path());
}

}  // namespace twk
