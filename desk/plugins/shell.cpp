/*
 * Implements the shell plug-in's commands. `open` takes the pattern from the plug-in's settings,
 * matches the address with GRegex, and only then hands it to the AddressOpener. The other commands
 * parse a Command with read_command and map the page's program name to a scope's `cmd` through
 * program_scopes and find_program. `execute` then runs the program to its end on a task thread.
 * `spawn` hands it to a Children registry shared with `kill` and `stdin_write`. Children works on
 * the main loop: fd sources split stdout and stderr into lines, a child watch records the exit,
 * and Terminated follows once both pipes are closed.
 */
#include "desk/plugins/shell.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "desk/app.h"
#include "desk/plugins/reply.h"
#include "desk/utf8.h"

namespace desk::plugins {

using nlohmann::json;

// No settings, a non-object, a missing `open`, `open: false`, or a value that is neither boolean
// nor text all mean disabled. Only `true` maps to kDefaultOpenPattern.
std::optional<std::string> open_pattern(const json* settings) {
  if (!settings || !settings->is_object()) return std::nullopt;
  auto open = settings->find("open");
  if (open == settings->end()) return std::nullopt;
  if (open->is_boolean()) {
    if (!open->get<bool>()) return std::nullopt;
    return std::string(kDefaultOpenPattern);
  }
  if (open->is_string()) return open->get<std::string>();
  return std::nullopt;
}

bool address_matches(std::string_view pattern, std::string_view address) {
  // The address is checked before any compiling. GRegex is built without a raw-bytes flag and gets
  // the bytes with an explicit length, so invalid UTF-8 or an embedded NUL fails here at once.
  if (!is_valid_utf8(address) || address.find('\0') != std::string_view::npos) return false;
  GError* error = nullptr;
  // The pattern is compiled on every call. A pattern that does not compile, such as "(unclosed",
  // makes every address fail.
  GRegex* regex = g_regex_new(std::string(pattern).c_str(), G_REGEX_OPTIMIZE,
                              GRegexMatchFlags(0), &error);
  if (!regex) {
    g_clear_error(&error);
    return false;
  }
  // Match flags 0 mean an unanchored search, so a pattern needs its own ^ to pin the start. A
  // match error is cleared and counts as no match.
  gboolean found = g_regex_match_full(regex, address.data(), static_cast<gssize>(address.size()),
                                      0, GRegexMatchFlags(0), nullptr, &error);
  g_clear_error(&error);
  g_regex_unref(regex);
  return found;
}

// Reads only the global scope "shell", keeping its entries in order. An entry needs text `name`
// and `cmd`. Absent `args` allows none, a boolean sets any_args, and an array of texts becomes
// fixed_args. Any other form, or an array with a single non-text, drops the whole entry rather
// than loosening it.
std::vector<ProgramScope> program_scopes(const ResolvedCapability& capability) {
  std::vector<ProgramScope> scopes;
  auto global = capability.global_scopes.find("shell");
  if (global == capability.global_scopes.end()) return scopes;
  for (const json& value : global->second.allowed) {
    if (!value.is_object()) continue;
    auto name = value.find("name");
    auto cmd = value.find("cmd");
    if (name == value.end() || !name->is_string() || cmd == value.end() || !cmd->is_string())
      continue;
    ProgramScope scope{name->get<std::string>(), cmd->get<std::string>(), false, std::nullopt};
    if (auto args = value.find("args"); args != value.end()) {
      if (args->is_boolean()) {
        scope.any_args = args->get<bool>();
      } else if (args->is_array()) {
        std::vector<std::string> fixed;
        bool ok = true;
        for (const json& arg : *args) {
          if (!arg.is_string()) ok = false;
          else fixed.push_back(arg.get<std::string>());
        }
        if (!ok) continue;
        scope.fixed_args = std::move(fixed);
      } else {
        continue;
      }
    }
    scopes.push_back(std::move(scope));
  }
  return scopes;
}

// The first entry whose name equals `program` decides. A later entry with the same name is never
// reached, so a refusal on arguments is final. For example, `fixed` with [a, b] allows exactly {a,
// b}, and `bare` allows only no arguments. A name that matches no entry gives the scope error.
const ProgramScope* find_program(const std::vector<ProgramScope>& scopes,
                                 std::string_view program, const std::vector<std::string>& args,
                                 std::string& error) {
  for (const ProgramScope& scope : scopes) {
    if (scope.name != program) continue;
    // any_args skips both checks. Otherwise a fixed list must equal `args` element by element, and
    // with no list `args` must be empty.
    bool allowed = scope.any_args || (scope.fixed_args ? *scope.fixed_args == args : args.empty());
    if (allowed) return &scope;
    error = "program not allowed with these arguments: " + valid_utf8(program);
    return nullptr;
  }
  error = "program not allowed on the configured shell scope: " + valid_utf8(program);
  return nullptr;
}

namespace {

// What execute and spawn are given: the program, its arguments, and the
// options cwd and env.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  // Kept in the page's order. environment_with overwrites as it goes, so for a repeated key the
  // last value wins.
  std::vector<std::pair<std::string, std::string>> env;
};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Each of `args`, `options`, `cwd` and `env` may be absent or null, which leaves the default. On
// the first bad field it sets `error` and returns false with `out` partly filled, so a caller must
// drop `out` after false.
bool read_command(const Call& call, Command& out, std::string& error) {
  if (!call.decode("program", out.program, error)) return false;
  const json& a = call.args();
  if (auto args = a.find("args"); args != a.end() && !args->is_null()) {
    if (!args->is_array()) {
      error = invalid_args_text(call.command(), "args", "expected a list of texts");
      return false;
    }
    for (const json& arg : *args) {
      if (!arg.is_string()) {
        error = invalid_args_text(call.command(), "args", "expected a list of texts");
        return false;
      }
      out.args.push_back(arg.get<std::string>());
    }
  }
  if (auto options = a.find("options"); options != a.end() && !options->is_null()) {
    if (!options->is_object()) {
      error = invalid_args_text(call.command(), "options", "expected an object");
      return false;
    }
    if (auto cwd = options->find("cwd"); cwd != options->end() && !cwd->is_null()) {
      if (!cwd->is_string()) {
        error = invalid_args_text(call.command(), "options", "`cwd` must be a text");
        return false;
      }
      out.cwd = cwd->get<std::string>();
    }
    if (auto env = options->find("env"); env != options->end() && !env->is_null()) {
      if (!env->is_object()) {
        error = invalid_args_text(call.command(), "options", "`env` must be an object of texts");
        return false;
      }
      for (const auto& [key, value] : env->items()) {
        // A key that is empty or contains '=' cannot form a KEY=VALUE entry, so it is refused like
        // a non-text value.
        if (!value.is_string() || key.empty() || key.find('=') != std::string::npos) {
          error = invalid_args_text(call.command(), "options", "`env` must be an object of texts");
          return false;
        }
        out.env.emplace_back(key, value.get<std::string>());
      }
    }
  }
  // NULs are checked last, over every text passed on, because the C strings built from them would
  // end at the first NUL. The argument "a\0b" is refused here.
  bool nul = has_nul(out.program) || (out.cwd && has_nul(*out.cwd));
  for (const auto& arg : out.args) nul = nul || has_nul(arg);
  for (const auto& [key, value] : out.env) nul = nul || has_nul(key) || has_nul(value);
  if (nul) {
    error = "paths passed to the system cannot contain NULs";
    return false;
  }
  return true;
}

// The strv GLib's spawn functions take; owns its texts.
struct Strv {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  // Rebuilds the pointer array on each call and ends it with the NULL that GLib needs. The
  // pointers point into `texts`, so they hold only until `texts` changes or the Strv is moved;
  // call get() right before use.
  char** get() {
    pointers.clear();
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

// Copies this process's environment and sets each extra pair over it, overwriting an existing key.
// It returns the result as an owning Strv after freeing the GLib array.
Strv environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  char** env = g_get_environ();
  for (const auto& [key, value] : extra) env = g_environ_setenv(env, key.c_str(), value.c_str(), TRUE);
  Strv out;
  for (char** e = env; *e; ++e) out.texts.emplace_back(*e);
  g_strfreev(env);
  return out;
}

// The scope's program and the page's arguments, or none with `error` set.
std::optional<Strv> scoped_argv(App& app, const Command& command, std::string& error) {
  // The scopes are parsed from the capability again on every call.
  std::vector<ProgramScope> scopes = program_scopes(app.context().access.capability);
  const ProgramScope* scope = find_program(scopes, command.program, command.args, error);
  if (!scope) return std::nullopt;
  Strv argv;
  // argv[0] is the scope's `cmd`, not the page's name, so the page picks only among entries.
  // G_SPAWN_SEARCH_PATH later resolves a bare cmd through PATH.
  argv.texts.push_back(scope->cmd);
  for (const auto& arg : command.args) argv.texts.push_back(arg);
  return argv;
}

// For a normal exit only `code` is set, and for death by a signal only `signal`. Any other status
// leaves both null. `exit 3` gives {code 3, signal null}, and `kill -9 $$` gives {code null,
// signal 9}.
json exit_record(int status) {
  json code = nullptr, signal = nullptr;
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal = WTERMSIG(status);
  return json{{"code", code}, {"signal", signal}};
}

// Takes ownership of `error` and frees it. A null error or message gives "unknown error".
std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Each spawned program leads a process group of its own, so that kill ends
// what it started too, and ends with this program even when it goes without
// its clean-up. Runs in the child between fork and exec.
void own_process_group(gpointer) {
  // setpgid(0, 0) makes the child's pid its group id, which is the group that kill(-pid) in
  // Children signals.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// A program run to its end ends with this program too.
void ends_with_us(gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }

// The processes `spawn` started, on the main thread: their pipes, their
// output split into lines for the page's handler, and their end. Whatever
// is still running when the plug-in goes is killed and reaped.
class Children {
 public:
  // Runs when the last of the command lambdas holding it is destroyed. Sources go first so no
  // callback fires on a child being torn down. A child still running gets SIGKILL on its group,
  // and its pid is then reaped by a blocking waitpid retried on EINTR. An exited child was already
  // reaped by its watch.
  ~Children() {
    for (auto& [pid, child] : children_) {
      child->drop_sources();
      if (!child->exited) {
        ::kill(-pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      child->close_fds();
    }
  }

  // Starts `argv`; its id, or none with `error` set.
  std::optional<GPid> spawn(App& app, PageCallback handler, Strv& argv, const Command& command,
                            std::string& error) {
    // The environment only needs to live through the call, because the fork and exec use it before
    // g_spawn_async_with_pipes returns.
    Strv env = environment_with(command.env);
    GPid pid = 0;
    int in = -1, out = -1, err = -1;
    GError* gerror = nullptr;
    // DO_NOT_REAP_CHILD leaves the exit for g_child_watch_add to collect and report. A null cwd
    // keeps this process's working directory.
    if (!g_spawn_async_with_pipes(command.cwd ? command.cwd->c_str() : nullptr, argv.get(),
                                  env.get(),
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  own_process_group, nullptr, &pid, &in, &out, &err, &gerror)) {
      error = "spawn: " + gerror_text(gerror);
      return std::nullopt;
    }
    // Each Child sits on the heap and never moves. Its address and its streams' addresses are the
    // user data of the GLib sources.
    auto child = std::make_unique<Child>();
    child->owner = this;
    child->app = &app;
    child->pid = pid;
    child->handler = std::move(handler);
    child->in = in;
    child->streams[0].fd = out;
    child->streams[0].event = "Stdout";
    child->streams[1].fd = err;
    child->streams[1].event = "Stderr";
    // All three pipe ends are made non-blocking, so the main thread only ever reads or writes what
    // is ready.
    g_unix_set_fd_nonblocking(in, TRUE, nullptr);
    for (Stream& s : child->streams) {
      g_unix_set_fd_nonblocking(s.fd, TRUE, nullptr);
      s.child = child.get();
      // HUP and ERR are watched with IN, so the close of a stream also wakes on_output.
      s.source = g_unix_fd_add(s.fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_output, &s);
    }
    // The sources dispatch only on later iterations of the main loop, so the map entry exists
    // before any callback runs.
    child->watch = g_child_watch_add(pid, on_exit, child.get());
    children_.emplace(pid, std::move(child));
    return pid;
  }

  // SIGKILL goes to the whole process group. The reply does not wait; the end arrives later as
  // Terminated. A child that has exited but still drains output is not signalled, and the call
  // still answers true.
  bool kill(std::int64_t pid, std::string& error) {
    Child* child = find(pid, error);
    if (!child) return false;
    if (!child->exited) ::kill(-child->pid, SIGKILL);
    return true;
  }

  // Appends to the queue and flushes at once. Bytes that do not fit stay queued and go out in
  // order from on_writable. True means queued, not delivered.
  bool write(std::int64_t pid, std::string bytes, std::string& error) {
    Child* child = find(pid, error);
    if (!child) return false;
    if (child->in < 0) {
      error = "stdin_write: the standard input of process " + std::to_string(pid) + " is closed";
      return false;
    }
    // A child that closed its input must not end this process.
    struct sigaction current{};
    // Only the default disposition is replaced, so a handler set elsewhere is kept. With SIGPIPE
    // ignored, a write to a closed pipe fails with EPIPE, and flush drops the queue.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      signal(SIGPIPE, SIG_IGN);
    child->pending += bytes;
    child->flush();
    return true;
  }

 private:
  struct Child;
  struct Stream {
    Child* child = nullptr;
    int fd = -1;
    // The event name each line of this stream is emitted under.
    const char* event = "";
    // Bytes after the last newline that have not been delivered yet.
    std::string partial;
    // The fd source id; 0 once it has been removed or has ended.
    guint source = 0;
  };
  struct Child {
    // Lets the static callbacks reach maybe_finish and the map.
    Children* owner = nullptr;
    App* app = nullptr;
    GPid pid = 0;
    PageCallback handler;  // reaches only the page that spawned it
    int in = -1;
    Stream streams[2];
    std::string pending;  // stdin bytes that did not fit in the pipe yet
    // The writable watch. It is set only while bytes are queued and the pipe is full.
    guint in_source = 0;
    // The child watch id, zeroed when on_exit runs.
    guint watch = 0;
    bool exited = false;
    // The raw wait status, decoded by exit_record.
    int status = 0;

    // Every line and the end reach the page as {event, payload} through run_page_callback.
    void emit(const char* event, json payload) {
      app->run_page_callback(handler, json{{"event", event}, {"payload", std::move(payload)}});
    }
    // Writes until the queue is empty or the pipe is full. On EAGAIN it keeps the rest and waits
    // for a writable pipe. On a zero-length write or any other error it discards the rest. Once
    // the queue is empty, any writable watch is removed.
    void flush() {
      while (!pending.empty()) {
        ssize_t n = ::write(in, pending.data(), pending.size());
        if (n > 0) {
          pending.erase(0, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (!in_source)
            in_source = g_unix_fd_add(in, GIOCondition(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                                      on_writable, this);
          return;
        }
        // The child closed its end: what it did not take is dropped.
        pending.clear();
        break;
      }
      if (in_source) {
        g_source_remove(in_source);
        in_source = 0;
      }
    }
    // Each id is zeroed as it is removed, and callbacks zero their own before returning REMOVE, so
    // no source is removed twice.
    void drop_sources() {
      for (Stream& s : streams)
        if (s.source) g_source_remove(std::exchange(s.source, 0));
      if (in_source) g_source_remove(std::exchange(in_source, 0));
      if (watch) g_source_remove(std::exchange(watch, 0));
    }
    void close_fds() {
      for (Stream& s : streams)
        if (s.fd >= 0) ::close(std::exchange(s.fd, -1));
      if (in >= 0) ::close(std::exchange(in, -1));
    }
  };

  // Refuses ids outside 1..G_MAXINT and ids not in the map. That covers processes never spawned
  // here and ones already finished and erased.
  Child* find(std::int64_t pid, std::string& error) {
    auto it = children_.find(static_cast<GPid>(pid));
    if (pid <= 0 || pid > G_MAXINT || it == children_.end()) {
      error = "no child process with id " + std::to_string(pid) + " was spawned by this program";
      return nullptr;
    }
    return it->second.get();
  }

  // The end goes to the page after the last line of output.
  void maybe_finish(Child* child) {
    // The child must be reaped and both streams closed. Whichever of on_exit and on_output comes
    // last gets past this check. If stdout closes first, for example, on_exit ends stderr and
    // finishes.
    if (!child->exited || child->streams[0].fd >= 0 || child->streams[1].fd >= 0) return;
    child->emit("Terminated", exit_record(child->status));
    child->drop_sources();
    child->close_fds();
    g_spawn_close_pid(child->pid);
    // The erase destroys the Child, so `child` is dangling afterwards; each caller returns right
    // away.
    children_.erase(child->pid);
  }

  // Emits each complete line without its newline or a trailing \r, and keeps the unfinished rest
  // in `partial`. Empty lines are emitted too. At the end the rest goes out as one last line, so
  // "got one\ntail" gives "got one" at once and "tail" at the end.
  static void deliver_lines(Stream& s, bool at_end) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = s.partial.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      s.child->emit(s.event, line);
    }
    s.partial.erase(0, start);
    if (at_end && !s.partial.empty()) s.child->emit(s.event, std::exchange(s.partial, {}));
  }

  static gboolean on_output(gint, GIOCondition, gpointer data) {
    auto& s = *static_cast<Stream*>(data);
    // false means nothing more for now and the stream is still open, so the source stays.
    if (!drain(s)) return G_SOURCE_CONTINUE;
    // The source ends by returning REMOVE, so its id is zeroed first and end_stream does not
    // remove it again.
    s.source = 0;  // ends with this return
    end_stream(s);
    s.child->owner->maybe_finish(s.child);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_writable(gint, GIOCondition, gpointer data) {
    auto* child = static_cast<Child*>(data);
    // This source ends here; flush adds a new one if the pipe fills again.
    child->in_source = 0;
    child->flush();
    return G_SOURCE_REMOVE;
  }

  // Reads what `s` holds now; true at its end (or an error).
  static bool drain(Stream& s) {
    // Reads 64 KiB at a time and splits each chunk into lines as it arrives, so `partial` holds at
    // most one unfinished line.
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(s.fd, buffer, sizeof buffer);
      if (n > 0) {
        s.partial.append(buffer, static_cast<std::size_t>(n));
        deliver_lines(s, false);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN means empty but open, so the result is false. End of file or any other error gives
      // true.
      return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
  }

  // Sends the last partial line, removes the source if it is still set, and closes the fd. fd -1
  // is what maybe_finish reads as closed.
  static void end_stream(Stream& s) {
    deliver_lines(s, true);
    if (s.source) g_source_remove(std::exchange(s.source, 0));
    if (s.fd >= 0) ::close(std::exchange(s.fd, -1));
  }

  static void on_exit(GPid, gint status, gpointer data) {
    auto* child = static_cast<Child*>(data);
    // GLib has reaped the child and ends this source after the callback.
    child->watch = 0;
    child->exited = true;
    child->status = status;
    // What the child wrote before it ended is in the pipes now. Whatever it
    // left running may hold them open for longer; that is not waited for.
    for (Stream& s : child->streams) {
      // Streams already ended by on_output are skipped.
      if (s.fd < 0) continue;
      drain(s);
      end_stream(s);
    }
    child->owner->maybe_finish(child);
  }

  // Owns each Child, keyed by the pid that kill and stdin_write receive.
  std::map<GPid, std::unique_ptr<Child>> children_;
};

}  // namespace

Plugin shell_plugin(std::shared_ptr<AddressOpener> opener) {
  Plugin plugin{"shell", {}};
  // Checks run in order: the path decodes, no `with` is given, open is enabled, and the address
  // matches. Only then is the call moved into a shared_ptr, so the opener's `done`, which may run
  // later, can answer it.
  plugin.commands["open"] = [opener](App& app, Call call) {
    std::string path, error;
    if (!call.decode("path", path, error)) return call.reject(error);
    const json& args = call.args();
    if (auto with = args.find("with"); with != args.end() && !with->is_null())
      return call.reject("open: opening with a program of the page's choice is not allowed");
    const auto& plugins = app.context().configuration.plugins;
    auto settings = plugins.find("shell");
    std::optional<std::string> pattern =
        open_pattern(settings == plugins.end() ? nullptr : &settings->second);
    if (!pattern) return call.reject("open: opening addresses is not enabled");
    if (!address_matches(*pattern, path))
      return call.reject("open: the address does not match the allowed pattern: " + path);
    auto moved = std::make_shared<Call>(std::move(call));
    opener->open(path, [moved](std::optional<std::string> failure) {
      if (failure)
        moved->reject("open: " + *failure);
      else
        moved->resolve(json(nullptr));
    });
  };

  // Validation and the scope lookup run on the calling thread. Only the blocking g_spawn_sync runs
  // as a task, with command and argv moved into it. The call is answered from that task.
  plugin.commands["execute"] = [](App& app, Call call) {
    Command command;
    std::string error;
    if (!read_command(call, command, error)) return call.reject(error);
    std::optional<Strv> argv = scoped_argv(app, command, error);
    if (!argv) return call.reject(error);
    auto moved = std::make_shared<Call>(std::move(call));
    // mutable because argv.get() and env.get() rebuild their pointer arrays.
    app.tasks().spawn([moved, command = std::move(command), argv = std::move(*argv)]() mutable {
      Strv env = environment_with(command.env);
      char* out = nullptr;
      char* err = nullptr;
      int status = 0;
      GError* gerror = nullptr;
      // Both outputs are collected whole, and the call returns only once the child has ended;
      // `status` is the raw wait status.
      if (!g_spawn_sync(command.cwd ? command.cwd->c_str() : nullptr, argv.get(), env.get(),
                        G_SPAWN_SEARCH_PATH, ends_with_us, nullptr, &out, &err, &status,
                        &gerror)) {
        moved->reject("execute: " + gerror_text(gerror));
        return;
      }
      json record = exit_record(status);
      // Null outputs become empty texts. answer replaces bytes that are not UTF-8, so any program
      // output can be returned.
      record["stdout"] = std::string(out ? out : "");
      record["stderr"] = std::string(err ? err : "");
      g_free(out);
      g_free(err);
      answer(*moved, record);
    });
  };

  // One registry per plug-in, shared by spawn, kill and stdin_write. It lives until the last of
  // these lambdas goes.
  auto children = std::make_shared<Children>();
  plugin.commands["spawn"] = [children](App& app, Call call) {
    Command command;
    std::string error;
    if (!read_command(call, command, error)) return call.reject(error);
    std::int64_t handler = 0;
    // The page's callback id; every line and the final Terminated event go to it.
    if (!call.decode("onEvent", handler, error)) return call.reject(error);
    std::optional<Strv> argv = scoped_argv(app, command, error);
    if (!argv) return call.reject(error);
    std::optional<GPid> pid =
        children->spawn(app, call.callback(static_cast<std::uint64_t>(handler)), *argv, command,
                        error);
    if (!pid) return call.reject(error);
    // The reply is the pid, which kill and stdin_write take back.
    answer(call, json(*pid));
  };
  plugin.commands["kill"] = [children](App&, Call call) {
    std::int64_t pid = 0;
    std::string error;
    if (!call.decode("pid", pid, error)) return call.reject(error);
    if (!children->kill(pid, error)) return call.reject(error);
    call.resolve(json(nullptr));
  };
  plugin.commands["stdin_write"] = [children](App&, Call call) {
    std::int64_t pid = 0;
    std::string error;
    if (!call.decode("pid", pid, error)) return call.reject(error);
    const json& args = call.args();
    auto buffer = args.find("buffer");
    std::string bytes;
    // A text is sent as its bytes. A list must hold integers 0..255, one byte each, so [116, 119,
    // 111, 10] sends "two\n". Any other element or form refuses the call with nothing written.
    if (buffer != args.end() && buffer->is_string()) {
      bytes = buffer->get<std::string>();
    } else if (buffer != args.end() && buffer->is_array()) {
      for (const json& b : *buffer) {
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
          return call.reject(invalid_args_text(call.command(), "buffer",
                                               "expected a text or a list of bytes"));
        bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
      }
    } else {
      return call.reject(invalid_args_text(call.command(), "buffer",
                                           "expected a text or a list of bytes"));
    }
    if (!children->write(pid, std::move(bytes), error)) return call.reject(error);
    call.resolve(json(nullptr));
  };
  return plugin;
}

}  // namespace desk::plugins
