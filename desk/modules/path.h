// The `path` core module: the base directories a page may name by their
// directory variable, and POSIX path texts joined, resolved, normalised and
// taken apart. Nothing here touches the file system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/plugin.h"

namespace desk::plugins {

// Reads one environment variable; none when it is unset.
using GetEnv = std::function<std::optional<std::string>(std::string_view name)>;

// What the base directories are resolved from.
struct DirectoryEnvironment {
  GetEnv getenv;
  // The user's home when HOME is unset (the password database's entry).
  std::optional<std::string> fallback_home;
  // The application's identifier: its own directories are named after it.
  std::string identifier;
  // The directory of the running executable (the resource directory).
  std::optional<std::string> resource_dir;
  // The user's own choice for an XDG user directory ("DESKTOP", "MUSIC",
  // ...: the key of XDG_KEY_DIR), as the user-dirs settings name it; none
  // when they name none.
  std::function<std::optional<std::string>(std::string_view key)> user_dir;
};

// The process's own environment, home and executable; the user directories
// as GLib reads them from user-dirs.dirs (g_get_user_special_dir).
DirectoryEnvironment process_directory_environment(std::string identifier);

// The absolute directory that the directory variable `name` ("AppData",
// "Home", ...; any case) stands for. None with `error` set for a name that
// is no directory variable, or one that has no directory here.
std::optional<std::string> resolve_directory(std::string_view name,
                                             const DirectoryEnvironment& env, std::string& error);

// The names of every directory variable, in the order the shell lists them.
const std::vector<std::string_view>& directory_variable_names();

// POSIX path texts, as a page's JavaScript expects them.
std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& paths);
// `cwd` stands for the working directory where no part is absolute.
std::string resolve_paths(const std::vector<std::string>& paths, std::string_view cwd);
std::string dirname(std::string_view path);
std::string basename(std::string_view path, std::string_view ext = {});
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

// The module's commands, resolving directories in `env`.
Plugin path_module(DirectoryEnvironment env);

}  // namespace desk::plugins
