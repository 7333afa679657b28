#include "src/app.h"

#include <embedded/twk_embedded.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "desk/gtk/plugins.h"
#include "src/commands/dispatch.h"
#include "src/context/context.h"
#include "src/diagnostics.h"
#include "src/host.h"
#include "src/main_window.h"
#include "src/ports.h"
#include "src/services.h"
#include "src/tray.h"

namespace twk {

namespace {

[[noreturn]] void fatal(const std::string& message, int code = 1) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(code);
}

struct ContextJob {
  desk::AssetTable assets;
  desk::EmbeddedContext context;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = build_app_context(std::move(job->assets));
  } catch (const std::exception& e) {
    fatal(std::string("the generated application context failed during its creation: ") + e.what(),
          101);
  } catch (...) {
    fatal("the generated application context failed during its creation", 101);
  }
  return nullptr;
}

// The context is a large constant record; it is built on a thread of its
// own with a stack sized for it, whatever the main thread's stack is.
desk::EmbeddedContext build_on_context_thread(desk::AssetTable assets) {
  constexpr std::size_t kStackSize = 8 * 1024 * 1024;
  ContextJob job{std::move(assets), {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStackSize);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

void register_plugins(desk::Builder& builder) {
  builder.plugin(desk::gtk::shell_plugin())
      .plugin(desk::gtk::dialog_plugin())
      .plugin(desk::gtk::notification_plugin())
      .plugin(desk::gtk::fs_plugin())
      .plugin(desk::gtk::process_plugin())
      .plugin(desk::gtk::UpdaterBuilder{}.build());
}

void assemble(desk::Builder& builder, Host& host) {
  register_plugins(builder);
  builder.invoke_handler(command_handler(host))
      .setup([&host](desk::App& app) { return setup_app(host, app); })
      .on_window_event([&host](desk::Window& window, desk::WindowEvent& event) {
        handle_window_event(host, window, event);
      });
  // One copy per session: starting it again brings the running copy's
  // window forward instead of a second set of services.
  builder.single_instance(show_main_window);
  builder.window_icon_sizes({
      {twk_icon_24_png, twk_icon_24_png_size},
      {twk_icon_32_png, twk_icon_32_png_size},
      {twk_icon_48_png, twk_icon_48_png_size},
      {twk_icon_64_png, twk_icon_64_png_size},
      {twk_icon_128_png, twk_icon_128_png_size},
      {twk_icon_256_png, twk_icon_256_png_size},
  });
}

void run() {
  keep_standard_streams_open();
  // Lives until the process ends: the exit event stops its services (the
  // PTY server, then the web server), and the process ends below without
  // unwinding this frame.
  Host host;
  desk::Builder builder;
  assemble(builder, host);

  desk::EmbeddedContext context = build_on_context_thread(embedded_assets());

  std::string error;
  std::unique_ptr<desk::App> app = builder.build(std::move(context), error);
  if (!app) fatal("error while building Tarnwick: " + error);
  int code = app->run(
      [&host](desk::App& app, desk::RunEvent event) { handle_run_event(host, app, event); });
  // The exit event has stopped both services. A transfer still waiting on a
  // worker thread must not hold the exit, so the process ends here without
  // tearing the application down.
  std::fflush(nullptr);
  std::_Exit(code);
}

std::optional<std::string> setup_app(Host& host, desk::App& app) {
  // The waits below hold the loop; a stop asked meanwhile (a signal) ends
  // them at once, and the set-up ends there: the exit event that follows
  // stops whatever was started.
  auto sleep = [&app](std::chrono::milliseconds limit) { return app.sleep_unless_exit(limit); };
  std::uint16_t port = pick_server_port();
  diagnostic("Selected port: " + std::to_string(port));
  if (app.exit_requested()) return std::nullopt;
  // The PTY server is started as soon as the web server is, and both come
  // up together; each is then reported in the usual order.
  WebLaunch web = launch_web_server(host.services, app.resources(), port);
  bool pty = launch_pty_server(host.services, app.resources());
  ServerWait wait;
  wait.sleep = sleep;
  finish_web_server(host.services, port, web, wait);
  if (app.exit_requested()) return std::nullopt;
  if (pty) check_pty_server(host.services, PtyCheck{.sleep = sleep});
  if (app.exit_requested()) return std::nullopt;
  if (auto error = open_main_window(app, port)) return error;
  if (auto error = build_tray(app, host)) return error;
  return std::nullopt;
}

void handle_run_event(Host& host, desk::App&, desk::RunEvent event) {
  if (event != desk::RunEvent::Exit) return;
  host.stop_services();
}

}  // namespace twk
