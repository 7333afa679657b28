/*
 * Tests the path module in four groups. Directory variables are resolved against a fake
 * environment built from two maps, and against the real process environment in a forked child, and
 * the refusals are checked. A table of path texts runs through every text function. Last, the
 * plugin's commands are called through a fake app. Each ResolveDirectory case reads its result
 * through `resolved`, which turns an error into "error: " plus the message, so one string
 * comparison checks both outcomes.
 */
#include "desk/modules/path.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/module_call.h"

namespace desk::plugins {
namespace {

using json = nlohmann::json;

// A fake environment: `vars` answers getenv and `user_dirs` answers the user-dirs look-up.
// fallback_home stays unset, so a missing HOME has no fallback unless a test sets one.
struct Env {
  std::map<std::string, std::string, std::less<>> vars;
  std::map<std::string, std::string, std::less<>> user_dirs;  // by XDG key
  // Both returned lambdas capture `this`, so the Env must outlive every DirectoryEnvironment made
  // from it and must not be moved while one is in use.
  DirectoryEnvironment get() const {
    DirectoryEnvironment env;
    env.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.identifier = "com.twk.desktop";
    env.resource_dir = "/opt/twk";
    env.user_dir = [this](std::string_view key) -> std::optional<std::string> {
      auto it = user_dirs.find(key);
      if (it == user_dirs.end()) return std::nullopt;
      return it->second;
    };
    return env;
  }
};

// Merges both outcomes into one string: the directory itself, or "error: " followed by what
// resolve_directory wrote to `error`.
std::string resolved(const DirectoryEnvironment& env, std::string_view name) {
  std::string error;
  std::optional<std::string> dir = resolve_directory(name, env, error);
  return dir ? *dir : "error: " + error;
}

// With only HOME set, each variable falls back to its default under the home. Temp is /tmp and
// Resource is the fixed resource_dir. The last two cases show that names match in any case.
TEST(ResolveDirectory, DefaultsUnderHome) {
  Env e;
  e.vars["HOME"] = "/home/ann";
  const DirectoryEnvironment env = e.get();
  const std::pair<const char*, const char*> cases[] = {
      {"Home", "/home/ann"},
      {"Cache", "/home/ann/.cache"},
      {"Config", "/home/ann/.config"},
      {"Data", "/home/ann/.local/share"},
      {"LocalData", "/home/ann/.local/share"},
      {"AppCache", "/home/ann/.cache/com.twk.desktop"},
      {"AppConfig", "/home/ann/.config/com.twk.desktop"},
      {"AppData", "/home/ann/.local/share/com.twk.desktop"},
      {"AppLocalData", "/home/ann/.local/share/com.twk.desktop"},
      {"AppLog", "/home/ann/.local/share/com.twk.desktop/logs"},
      {"Font", "/home/ann/.local/share/fonts"},
      {"Exe", "/home/ann/.local/bin"},
      {"Desktop", "/home/ann/Desktop"},
      {"Document", "/home/ann/Documents"},
      {"Download", "/home/ann/Downloads"},
      {"Audio", "/home/ann/Music"},
      {"Picture", "/home/ann/Pictures"},
      {"Public", "/home/ann/Public"},
      {"Template", "/home/ann/Templates"},
      {"Video", "/home/ann/Videos"},
      {"Temp", "/tmp"},
      {"Resource", "/opt/twk"},
      {"appdata", "/home/ann/.local/share/com.twk.desktop"},
      {"APPCONFIG", "/home/ann/.config/com.twk.desktop"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(resolved(env, name), want) << name;
}

TEST(ResolveDirectory, EnvironmentFirstThenUserDirs) {
  Env e;
  // XDG_DATA_HOME "/data/" gives AppData "/data/com.twk.desktop", with no doubled slash.
  // XDG_CACHE_HOME is relative, so AppCache falls back to HOME/.cache.
  e.vars = {{"HOME", "/home/ann"},
            {"XDG_DATA_HOME", "/data/"},
            {"XDG_CACHE_HOME", "relative/is/ignored"},
            {"XDG_CONFIG_HOME", "/cfg"},
            {"XDG_RUNTIME_DIR", "/run/user/1000"},
            {"XDG_BIN_HOME", "/bin-home"},
            {"XDG_DOWNLOAD_DIR", "/downloads-from-env"},
            {"TMPDIR", "/var/tmp"}};
  // DOWNLOAD here loses to XDG_DOWNLOAD_DIR above. VIDEOS equal to the home itself is still taken.
  // The relative PICTURES entry is ignored, so Picture falls back to HOME/Pictures.
  e.user_dirs = {{"DESKTOP", "/home/ann/Bureau"},
                 {"DOWNLOAD", "/home/ann/Téléchargements"},
                 {"MUSIC", "/srv/music/"},
                 {"VIDEOS", "/home/ann"},
                 {"PICTURES", "relative/is/ignored"}};
  const DirectoryEnvironment env = e.get();
  EXPECT_EQ(resolved(env, "AppData"), "/data/com.twk.desktop");
  // Font sits under the data base, so XDG_DATA_HOME moves it too.
  EXPECT_EQ(resolved(env, "Font"), "/data/fonts");
  EXPECT_EQ(resolved(env, "AppCache"), "/home/ann/.cache/com.twk.desktop");
  EXPECT_EQ(resolved(env, "AppConfig"), "/cfg/com.twk.desktop");
  EXPECT_EQ(resolved(env, "Runtime"), "/run/user/1000");
  // Exe takes XDG_BIN_HOME as it stands, with no identifier appended.
  EXPECT_EQ(resolved(env, "Exe"), "/bin-home");
  EXPECT_EQ(resolved(env, "Temp"), "/var/tmp");
  EXPECT_EQ(resolved(env, "Desktop"), "/home/ann/Bureau");
  EXPECT_EQ(resolved(env, "Download"), "/downloads-from-env");
  // "/srv/music/" loses its trailing slash.
  EXPECT_EQ(resolved(env, "Audio"), "/srv/music");
  EXPECT_EQ(resolved(env, "Video"), "/home/ann");
  EXPECT_EQ(resolved(env, "Picture"), "/home/ann/Pictures");
}

// The process's own environment: the user directories come from the
// user-dirs file as GLib reads it, the rest from the variables. GLib keeps
// what it read for the process, so the look-up runs in a child that sets
// its environment before GLib's first use.
TEST(ResolveDirectory, ProcessEnvironmentReadsTheUserDirsFile) {
  // mkdtemp fills in the six X's in place, so the array must be writable.
  char root_template[] = "/tmp/path-test-XXXXXX";
  ASSERT_NE(mkdtemp(root_template), nullptr);
  const std::string root = root_template;
  const std::string home = root + "/home", config = root + "/cfg";
  ASSERT_EQ(std::system(("mkdir -p '" + home + "' '" + config + "'").c_str()), 0);
  {
    // The values use quotes and $HOME as the user-dirs file writes them. "$HOME/" for VIDEOS must
    // come back as the bare home, without its trailing slash.
    std::ofstream dirs(config + "/user-dirs.dirs");
    dirs << "# written by xdg-user-dirs-update\n"
            "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
            "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
            "XDG_MUSIC_DIR=\"/srv/music\"\n"
            "XDG_VIDEOS_DIR=\"$HOME/\"\n";
  }
  // Picture and Document are absent from the file, so they must fall back to their defaults under
  // the home.
  const char* const names[] = {"Desktop", "Download", "Audio",  "Video",
                               "Picture", "Document", "Config", "AppData"};
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Forking keeps what GLib reads out of the test process. The child sets HOME and XDG_CONFIG_HOME
  // before process_directory_environment first reaches GLib.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    // An inherited XDG_*_DIR variable would win over the file, as the previous test shows, so each
    // one is removed.
    for (const char* key : {"DESKTOP", "DOWNLOAD", "MUSIC", "VIDEOS", "PICTURES", "DOCUMENTS"})
      unsetenv(("XDG_" + std::string(key) + "_DIR").c_str());
    const DirectoryEnvironment env = process_directory_environment("com.twk.desktop");
    std::string text;
    for (const char* name : names) text += resolved(env, name) + "\n";
    ssize_t ignored = write(out[1], text.data(), text.size());
    (void)ignored;
    // _exit runs no atexit handlers and flushes no inherited stdio buffers, so the child runs none
    // of the parent's exit-time code.
    _exit(0);
  }
  // The parent must close its own write end; otherwise read never sees end-of-file while that
  // descriptor stays open.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // The text may arrive in pieces. The loop appends until read returns 0 (end-of-file) or -1
  // (error).
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Config follows XDG_CONFIG_HOME, and AppData falls back to HOME/.local/share because
  // XDG_DATA_HOME was unset.
  EXPECT_EQ(text, home + "/Bureau\n" + home + "/Téléchargements\n/srv/music\n" + home + "\n" +
                      home + "/Pictures\n" + home + "/Documents\n" + config + "\n" + home +
                      "/.local/share/com.twk.desktop\n");
  std::system(("rm -rf '" + root + "'").c_str());
}

TEST(ResolveDirectory, Refusals) {
  Env e;
  e.vars["HOME"] = "/home/ann";
  // "Log" is a known variable with no directory here, which gives a different message from an
  // unknown name.
  EXPECT_EQ(resolved(e.get(), "Log"),
            "error: the directory variable `Log` has no directory on this platform");
  // Runtime has no default, so without XDG_RUNTIME_DIR it is refused and the message names the
  // missing variable.
  EXPECT_EQ(resolved(e.get(), "Runtime"),
            "error: the directory `Runtime` cannot be resolved: XDG_RUNTIME_DIR is not set");
  // A leading $ is not stripped. The message goes on to list the valid names, starting with
  // AppCache, AppConfig, AppData.
  std::string unknown = resolved(e.get(), "$APPDATA");
  EXPECT_TRUE(unknown.starts_with("error: unknown directory variable `$APPDATA`; expected one of "
                                  "AppCache, AppConfig, AppData"))
      << unknown;
  // Prefixes are not matched: "App" is refused, and so is the empty name.
  EXPECT_TRUE(resolved(e.get(), "App").starts_with("error: unknown directory variable `App`"));
  EXPECT_TRUE(resolved(e.get(), "").starts_with("error: unknown directory variable ``"));

  Env homeless;
  DirectoryEnvironment env = homeless.get();
  // The error names `Data`, the base AppData is built on, not the variable that was asked for.
  EXPECT_EQ(resolved(env, "AppData"),
            "error: the directory `Data` cannot be resolved: the home directory is not known "
            "(HOME is not set)");
  // With HOME still unset, fallback_home is used as the home.
  env.fallback_home = "/home/from-passwd";
  EXPECT_EQ(resolved(env, "AppData"), "/home/from-passwd/.local/share/com.twk.desktop");
  EXPECT_EQ(resolved(env, "Temp"), "/tmp");
}

// Each row gives a path and what normalize_path, dirname, basename, extname and is_absolute must
// return for it.
TEST(PathText, Table) {
  struct Case {
    const char* path;
    const char* normalized;
    const char* dir;
    const char* base;
    const char* ext;
    bool absolute;
  };
  const Case cases[] = {
      {"", ".", ".", "", "", false},
      {"/", "/", "/", "", "", true},
      {"//", "/", "/", "", "", true},
      {".", ".", ".", ".", "", false},
      {"..", "..", ".", "..", "", false},
      {"a", "a", ".", "a", "", false},
      {"/a/b/c.txt", "/a/b/c.txt", "/a/b", "c.txt", ".txt", true},
      {"/a/b/", "/a/b/", "/a", "b", "", true},
      {"a//b///c", "a/b/c", "a//b", "c", "", false},
      {"/a/./b/../c", "/a/c", "/a/./b/..", "c", "", true},
      {"/a/./b/..", "/a", "/a/./b", "..", "", true},
      {"/../x", "/x", "/..", "x", "", true},
      {"../../x/..", "../..", "../../x", "..", "", false},
      {"a/..", ".", "a", "..", "", false},
      {".bashrc", ".bashrc", ".", ".bashrc", "", false},
      {"archive.tar.gz", "archive.tar.gz", ".", "archive.tar.gz", ".gz", false},
      {"name.", "name.", ".", "name.", ".", false},
      {"dir.d/file", "dir.d/file", "dir.d", "file", "", false},
      {"/résumé.pdf", "/résumé.pdf", "/", "résumé.pdf", ".pdf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_path(c.path), c.normalized);
    EXPECT_EQ(dirname(c.path), c.dir);
    EXPECT_EQ(basename(c.path), c.base);
    EXPECT_EQ(extname(c.path), c.ext);
    EXPECT_EQ(is_absolute(c.path), c.absolute);
  }
  // The suffix is removed only when it is a proper suffix of the base. When it equals the whole
  // base, or does not match, the base is returned unchanged.
  EXPECT_EQ(basename("/a/page.html", ".html"), "page");
  EXPECT_EQ(basename("/a/page.html", "page.html"), "page.html");
  EXPECT_EQ(basename("/a/page.html", ".txt"), "page.html");

  using V = std::vector<std::string>;
  // Joining nothing, or only empty parts, gives ".".
  EXPECT_EQ(join_paths({}), ".");
  EXPECT_EQ(join_paths(V{"", ""}), ".");
  // The joined text is normalized, and a trailing slash is kept.
  EXPECT_EQ(join_paths(V{"/a", "b", "../c", "./d/"}), "/a/c/d/");
  // A later absolute part does not restart a join: "/b" is appended as "b".
  EXPECT_EQ(join_paths(V{"a", "/b"}), "a/b");
  // resolve_paths restarts at the last absolute part and drops the trailing slash, so a, /b, c/
  // gives /b/c. cwd is put in front only when no part is absolute, as in a, ../b giving /cwd/b.
  EXPECT_EQ(resolve_paths(V{"a", "/b", "c/"}, "/cwd"), "/b/c");
  EXPECT_EQ(resolve_paths(V{"a", "../b"}, "/cwd"), "/cwd/b");
  EXPECT_EQ(resolve_paths({}, "/cwd"), "/cwd");
  EXPECT_EQ(resolve_paths(V{"/"}, "/cwd"), "/");
}

// Each call gets a fresh FakeApp. The pair holds whether the call resolved, then the value or the
// rejection message.
std::pair<bool, json> run(const Plugin& plugin, const std::string& command, json args) {
  shell_test::FakeApp app;
  return shell_test::call_module(app, plugin, command, std::move(args));
}

TEST(PathModule, CommandsAndTheirArguments) {
  Env e;
  e.vars["HOME"] = "/home/ann";
  Plugin plugin = path_module(e.get());
  EXPECT_EQ(plugin.name, "path");
  // The eight commands are resolve_directory, join, resolve, normalize, dirname, basename, extname
  // and is_absolute.
  EXPECT_EQ(plugin.commands.size(), 8u);

  using R = std::pair<bool, json>;
  EXPECT_EQ(run(plugin, "resolve_directory", {{"directory", "AppData"}}),
            R(true, "/home/ann/.local/share/com.twk.desktop"));
  // A `path` argument is appended to the directory and normalized, so "db/../x.db" ends as "x.db".
  EXPECT_EQ(run(plugin, "resolve_directory", {{"directory", "AppData"}, {"path", "db/../x.db"}}),
            R(true, "/home/ann/.local/share/com.twk.desktop/x.db"));
  // A null path counts as no path.
  EXPECT_EQ(run(plugin, "resolve_directory", {{"directory", "AppData"}, {"path", nullptr}}),
            R(true, "/home/ann/.local/share/com.twk.desktop"));
  // Argument errors name the key and the full command, plugin:path|resolve_directory.
  EXPECT_EQ(run(plugin, "resolve_directory", {{"directory", 3}}),
            R(false, "invalid args `directory` for command `plugin:path|resolve_directory`: "
                     "invalid type: integer `3`, expected a string"));
  // Resolution errors reach the page as the bare message, without the helper's "error: " prefix.
  EXPECT_EQ(run(plugin, "resolve_directory", {{"directory", "Log"}}),
            R(false, "the directory variable `Log` has no directory on this platform"));
  EXPECT_EQ(run(plugin, "join", {{"paths", {"a", "b"}}}), R(true, "a/b"));
  EXPECT_EQ(run(plugin, "join", {{"paths", "a"}}),
            R(false, "invalid args `paths` for command `plugin:path|join`: invalid type: string "
                     "\"a\", expected a sequence"));
  EXPECT_EQ(run(plugin, "resolve", {{"paths", {"/x", "y"}}}), R(true, "/x/y"));
  EXPECT_EQ(run(plugin, "normalize", {{"path", "a/./b"}}), R(true, "a/b"));
  EXPECT_EQ(run(plugin, "normalize", json::object()),
            R(false, "invalid args `path` for command `plugin:path|normalize`: command "
                     "plugin:path|normalize missing required key path"));
  EXPECT_EQ(run(plugin, "dirname", {{"path", "/a/b"}}), R(true, "/a"));
  EXPECT_EQ(run(plugin, "basename", {{"path", "/a/b.js"}, {"ext", ".js"}}), R(true, "b"));
  // A non-string `ext` is refused.
  EXPECT_EQ(run(plugin, "basename", {{"path", "/a/b.js"}, {"ext", 1}}).first, false);
  EXPECT_EQ(run(plugin, "extname", {{"path", "/a/b.js"}}), R(true, ".js"));
  EXPECT_EQ(run(plugin, "is_absolute", {{"path", "/a"}}), R(true, true));
  EXPECT_EQ(run(plugin, "is_absolute", {{"path", "a"}}), R(true, false));
}

}  // namespace
}  // namespace desk::plugins
