// The application: built from a Builder and the EmbeddedContext, it owns the
// run loop, the windows, the tray, the command bridge and the task pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/call.h"
#include "desk/context.h"
#include "desk/plugin.h"
#include "desk/resources.h"
#include "desk/task_pool.h"
#include "desk/tray.h"
#include "desk/window.h"

namespace desk {

enum class RunEvent { Ready, ExitRequested, Exit };

class App;

// Returns true when it took the call (and will reply exactly once); false
// for a name it does not know, which the shell rejects with
// "Command NAME not found". A handler that keeps the call moves it out.
using CommandHandler = std::function<bool(App&, Call&)>;
// Runs once when the loop is ready, after the configured windows exist.
// An error text ends the program.
using SetupHook = std::function<std::optional<std::string>(App&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;
using RunEventCallback = std::function<void(App&, RunEvent)>;
// Runs in the copy that holds the session when the application is started
// again; that other start has handed over and ended.
using ActivateHook = std::function<void(App&)>;

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  // One copy per user session. When its loop starts, the application claims
  // its identifier as a name on the session bus. A start that finds the name
  // held asks the copy that holds it to activate (`hook` runs there, with
  // this start's start-up notification) and its run() returns 0 at once: no
  // window, no hook, no run event. Without a session bus each copy runs on
  // its own.
  Builder& single_instance(ActivateHook hook) {
    activate_hook_ = std::move(hook);
    return *this;
  }
  // Further sizes of the default window icon, as PNG files: each window's
  // icon list holds the default icon and these, so that task switchers and
  // docks need not scale a small one up. The bytes must outlive the App.
  Builder& window_icon_sizes(std::vector<std::span<const unsigned char>> png_files) {
    icon_sizes_ = std::move(png_files);
    return *this;
  }

  // Builds the application; none with `error` set when the toolkit cannot
  // start (no display, for instance).
  std::unique_ptr<App> build(EmbeddedContext context, std::string& error);

 private:
  friend class App;
  std::vector<Plugin> plugins_;
  CommandHandler handler_;
  SetupHook setup_;
  WindowEventHook window_hook_;
  ActivateHook activate_hook_;
  std::vector<std::span<const unsigned char>> icon_sizes_;
};

class App {
 public:
  virtual ~App() = default;

  // Runs the loop on the calling thread, which must be the one that built
  // the application, until it exits; returns the exit code. When the set-up
  // hook fails (or a configured window cannot be created) writes
  // "Failed to setup app: ..." to standard error and returns 1.
  // SIGINT, SIGTERM and SIGHUP ask the loop to exit with code 0.
  virtual int run(RunEventCallback on_event) = 0;

  // Asks the loop to exit with `code`; the exit event follows. Main thread.
  virtual void exit(int code) = 0;

  // True once the loop has been asked to exit (exit(), or a stop signal),
  // known even while the set-up hook still holds the loop: a hook that
  // waits for something should give up then.
  virtual bool exit_requested() const { return false; }
  // Sleeps up to `limit`, waking as soon as the loop is asked to exit;
  // returns exit_requested().
  virtual bool sleep_unless_exit(std::chrono::milliseconds limit) {
    std::this_thread::sleep_for(limit);
    return exit_requested();
  }

  // The window with this label, or none.
  virtual Window* window(std::string_view label) = 0;

  // Builds and registers a tray icon; false with `error` set when it cannot
  // (no session bus, for instance).
  virtual bool add_tray(TrayIcon tray, std::string& error) = 0;

  // Calls the function that a page of the web view `webview_label`
  // registered with __TWK_INTERNALS__.callback under `callback_id`, with
  // `value`. Nothing happens when the view or the function is gone. Any
  // thread: from another one it is carried to the main thread. It reaches
  // whatever page the view shows by then; a function kept past the call
  // that registered it goes through run_page_callback.
  virtual void run_callback(std::string_view webview_label, std::uint64_t callback_id,
                            const nlohmann::json& value) = 0;

  // The document that web view `webview` shows: a number, never reused,
  // that changes each time the web view commits a new page; 0 for no such
  // web view. Main thread.
  virtual std::uint64_t document(std::string_view webview) const {
    (void)webview;
    return 0;
  }
  // Calls `callback` with `value` if its web view still shows the document
  // that registered it; nothing happens otherwise. Any thread.
  virtual void run_page_callback(const PageCallback& callback, const nlohmann::json& value) {
    run_callback(callback.webview, callback.id, value);
  }
  // One event for several listeners of one document of web view `webview`,
  // each a page function with its listener id: every function is called
  // with its own {event, id, payload}, all from one script. `payload` is the
  // payload as JSON text, written once for every web view it goes to.
  // Nothing happens once the web view shows a later document. Any thread.
  struct Listening {
    std::uint64_t callback;
    std::uint64_t listener;
  };
  virtual void run_listeners(std::string_view webview, std::uint64_t document,
                             std::string_view event, const std::vector<Listening>& listeners,
                             const std::shared_ptr<const std::string>& payload) {
    nlohmann::json value = nlohmann::json::parse(*payload, nullptr, false);
    for (const Listening& l : listeners)
      run_page_callback({std::string(webview), l.callback, document},
                        {{"event", event}, {"id", l.listener}, {"payload", value}});
  }

  virtual const Resources& resources() const = 0;
  virtual TaskPool& tasks() = 0;
  virtual const EmbeddedContext& context() const = 0;
};

}  // namespace desk
