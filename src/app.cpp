#include "src/app.h"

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

void assemble(desk::Builder& builder) {
  builder.plugin(desk::gtk::plugins::shell())
      .plugin(desk::gtk::plugins::dialog())
      .plugin(desk::gtk::plugins::notification())
      .plugin(desk::gtk::plugins::fs())
      .plugin(desk::gtk::plugins::process())
      .plugin(desk::gtk::plugins::UpdaterBuilder{}.build());
  builder.invoke_handler(command_handler).setup(setup_app).on_window_event(handle_window_event);
}

void run() {
  keep_standard_streams_open();
  desk::Builder builder;
  assemble(builder);

  desk::EmbeddedContext context = build_on_context_thread(embedded_assets());

  std::string error;
  std::unique_ptr<desk::App> app = builder.build(std::move(context), error);
  if (!app) fatal("error while building Tarnwick: " + error);
  int code = app->run(handle_run_event);
  // The exit event has stopped both services. A transfer still waiting on a
  // worker thread must not hold the exit, so the process ends here without
  // tearing the application down.
  std::fflush(nullptr);
  std::_Exit(code);
}

std::optional<std::string> setup_app(desk::App& app) {
  std::uint16_t port = pick_server_port();
  diagnostic("Selected port: " + std::to_string(port));
  start_web_server(app.resources(), port);
  start_pty_server(app.resources());
  if (auto error = open_main_window(app, port)) return error;
  if (auto error = build_tray(app)) return error;
  return std::nullopt;
}

void handle_run_event(desk::App&, desk::RunEvent event) {
  if (event != desk::RunEvent::Exit) return;
  stop_pty_server();
  stop_web_server();
}

}  // namespace twk
