/*
 * Resolves named directory variables (home, XDG base and user directories, temp, the executable's
 * directory, and per-application directories under them) to absolute paths, and works out path
 * operations on text alone; path_module exposes both as commands of the "path" plugin. Each row of
 * kVariables says where its directory comes from, and resolve_variable follows that row, reading
 * the process only through the lookups in a DirectoryEnvironment. process_directory_environment
 * fills those lookups from the environment, the password database, the executable's location and
 * GLib. Of the commands, only "resolve" looks at the file system, for the current directory.
 */
#include "desk/modules/path.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "desk/call.h"
#include "desk/resources.h"

namespace desk::plugins {

namespace {

using json = nlohmann::json;

// Where a directory variable's directory comes from.
enum class Source {
  // HOME when it holds an absolute path, else the environment's fallback home.
  Home,
  Base,       // an XDG base directory: its variable, else a path under home
  UserDir,    // an XDG user directory: its variable, user-dirs.dirs, else under home
  // TMPDIR when absolute, else /tmp; never fails.
  Temp,
  // The executable's directory, as the environment recorded it.
  Resource,
  None,       // no directory on this platform
};

struct Variable {
  // Matched ignoring ASCII case by find_variable.
  std::string_view name;
  Source source;
  // Base: the variable and the default under home. UserDir: the key
  // (XDG_KEY_DIR) and the default under home.
  std::string_view key;
  // Relative to home; for a Base row an empty fallback means an unset variable is an error (as for
  // Runtime).
  std::string_view fallback;
  // Under this other variable's directory (the application's directories,
  // fonts), followed by `sub`; "~id" stands for the identifier.
  std::string_view under;
  std::string_view sub;
};

// The text "~id" in `sub` is replaced by the application's identifier.
constexpr Variable kVariables[] = {
    {"AppCache", Source::Base, {}, {}, "Cache", "~id"},
    {"AppConfig", Source::Base, {}, {}, "Config", "~id"},
    {"AppData", Source::Base, {}, {}, "Data", "~id"},
    {"AppLocalData", Source::Base, {}, {}, "LocalData", "~id"},
    {"AppLog", Source::Base, {}, {}, "LocalData", "~id/logs"},
    {"Audio", Source::UserDir, "MUSIC", "Music", {}, {}},
    {"Cache", Source::Base, "XDG_CACHE_HOME", ".cache", {}, {}},
    {"Config", Source::Base, "XDG_CONFIG_HOME", ".config", {}, {}},
    {"Data", Source::Base, "XDG_DATA_HOME", ".local/share", {}, {}},
    {"Desktop", Source::UserDir, "DESKTOP", "Desktop", {}, {}},
    {"Document", Source::UserDir, "DOCUMENTS", "Documents", {}, {}},
    {"Download", Source::UserDir, "DOWNLOAD", "Downloads", {}, {}},
    {"Exe", Source::Base, "XDG_BIN_HOME", ".local/bin", {}, {}},
    {"Font", Source::Base, {}, {}, "Data", "fonts"},
    {"Home", Source::Home, {}, {}, {}, {}},
    // Local (not roaming) data is the same directory as data here.
    {"LocalData", Source::Base, "XDG_DATA_HOME", ".local/share", {}, {}},
    {"Log", Source::None, {}, {}, {}, {}},
    {"Picture", Source::UserDir, "PICTURES", "Pictures", {}, {}},
    {"Public", Source::UserDir, "PUBLICSHARE", "Public", {}, {}},
    {"Resource", Source::Resource, {}, {}, {}, {}},
    {"Runtime", Source::Base, "XDG_RUNTIME_DIR", {}, {}, {}},
    {"Temp", Source::Temp, {}, {}, {}, {}},
    {"Template", Source::UserDir, "TEMPLATES", "Templates", {}, {}},
    {"Video", Source::UserDir, "VIDEOS", "Videos", {}, {}},
};

// Only 'A' to 'Z' are folded (by adding 32), so any other byte, including non-ASCII, must match
// exactly.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Linear search in table order; "appdata" and "APPDATA" both find AppData.
const Variable* find_variable(std::string_view name) {
  for (const Variable& v : kVariables)
    if (same_ignoring_case(v.name, name)) return &v;
  return nullptr;
}

// A directory's path in its plain form: normalised, no trailing slash.
std::string directory_path(std::string_view path) {
  std::string out = normalize_path(path);
  // A lone "/" is kept; "/home/u/./x/" normalises to "/home/u/x/" and loses its last slash here.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A variable's value when it holds an absolute path; relative values are
// to be ignored, as if unset.
std::optional<std::string> absolute_env(const DirectoryEnvironment& env, std::string_view name) {
  // Without a getenv lookup every variable reads as unset.
  if (!env.getenv) return std::nullopt;
  std::optional<std::string> value = env.getenv(name);
  // An empty value also counts as unset.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

// HOME wins and is put in plain form; the fallback home is returned as given, only checked to be
// absolute.
std::optional<std::string> home(const DirectoryEnvironment& env) {
  if (auto value = absolute_env(env, "HOME")) return directory_path(*value);
  if (env.fallback_home && !env.fallback_home->empty() && env.fallback_home->front() == '/')
    return env.fallback_home;
  return std::nullopt;
}

// Normalising after the join removes doubled and trailing slashes, so a fallback such as
// ".local/share" lands cleanly under home.
std::string under(const std::string& dir, std::string_view sub) {
  return directory_path(dir + "/" + std::string(sub));
}

// The user's choice for XDG_KEY_DIR, in its plain form; only an absolute
// path counts.
std::optional<std::string> user_dirs_entry(const DirectoryEnvironment& env, std::string_view key) {
  if (!env.user_dir) return std::nullopt;
  std::optional<std::string> dir = env.user_dir(key);
  if (!dir || dir->empty() || dir->front() != '/') return std::nullopt;
  return directory_path(*dir);
}

std::optional<std::string> resolve_variable(const Variable& v, const DirectoryEnvironment& env,
                                            std::string& error);

// Every source that needs home goes through here, so all report the same error, naming the
// variable asked for.
std::optional<std::string> need_home(const Variable& v, const DirectoryEnvironment& env,
                                     std::string& error) {
  std::optional<std::string> dir = home(env);
  if (!dir)
    error = "the directory `" + std::string(v.name) +
            "` cannot be resolved: the home directory is not known (HOME is not set)";
  return dir;
}

std::optional<std::string> resolve_variable(const Variable& v, const DirectoryEnvironment& env,
                                            std::string& error) {
  // A derived row resolves its base row first, recursively, and any failure keeps the base's
  // message. With XDG_DATA_HOME unset, HOME=/home/u and identifier id, AppLog resolves LocalData
  // to /home/u/.local/share and returns /home/u/.local/share/id/logs.
  if (!v.under.empty()) {
    // Each `under` in the table names an existing row, so base is found for every derived row.
    const Variable* base = find_variable(v.under);
    std::optional<std::string> dir = resolve_variable(*base, env, error);
    if (!dir) return std::nullopt;
    std::string sub(v.sub);
    // Only the first "~id" is replaced, and an identifier is needed only when `sub` holds it, so
    // Font resolves without one.
    if (auto at = sub.find("~id"); at != std::string::npos) {
      if (env.identifier.empty()) {
        error = "the directory `" + std::string(v.name) +
                "` cannot be resolved: the application has no identifier";
        return std::nullopt;
      }
      sub.replace(at, 3, env.identifier);
    }
    return under(*dir, sub);
  }
  switch (v.source) {
    case Source::Home:
      return need_home(v, env, error);
    case Source::Base: {
      // The variable wins when absolute; otherwise the fallback under home, so Cache with
      // XDG_CACHE_HOME unset and HOME=/home/u gives /home/u/.cache.
      if (auto value = absolute_env(env, v.key)) return directory_path(*value);
      if (v.fallback.empty()) {
        error = "the directory `" + std::string(v.name) + "` cannot be resolved: " +
                std::string(v.key) + " is not set";
        return std::nullopt;
      }
      std::optional<std::string> dir = need_home(v, env, error);
      if (!dir) return std::nullopt;
      return under(*dir, v.fallback);
    }
    // Order: XDG_KEY_DIR in the environment, then the user-dirs lookup, then a default under home.
    // Home is required before the user-dirs lookup is tried, so without it only the environment
    // variable can answer.
    case Source::UserDir: {
      if (auto value = absolute_env(env, "XDG_" + std::string(v.key) + "_DIR"))
        return directory_path(*value);
      std::optional<std::string> dir = need_home(v, env, error);
      if (!dir) return std::nullopt;
      if (auto entry = user_dirs_entry(env, v.key)) return entry;
      return under(*dir, v.fallback);
    }
    case Source::Temp:
      if (auto value = absolute_env(env, "TMPDIR")) return directory_path(*value);
      return std::string("/tmp");
    case Source::Resource:
      // Returned as recorded, without normalising.
      if (env.resource_dir) return env.resource_dir;
      error = "the directory `Resource` cannot be resolved: the executable's directory is not known";
      return std::nullopt;
    // Only Log uses None; it falls through to the error below, which no other source reaches.
    case Source::None:
      break;
  }
  error = "the directory variable `" + std::string(v.name) + "` has no directory on this platform";
  return std::nullopt;
}

void reply_text(Call& call, std::string text) { call.resolve(json(std::move(text))); }

// Runs `body` once the `path` argument is decoded.
template <typename Body>
std::function<void(App&, Call)> with_path(Body body) {
  // The wrapper decodes the argument and rejects the call with the decoder's message, so a body
  // only runs with a decoded value.
  return [body](App&, Call call) {
    std::string path, error;
    if (!call.decode("path", path, error)) return call.reject(error);
    body(call, path);
  };
}

// As with_path, for a list argument named "paths".
template <typename Body>
std::function<void(App&, Call)> with_paths(Body body) {
  return [body](App&, Call call) {
    std::vector<std::string> paths;
    std::string error;
    if (!call.decode("paths", paths, error)) return call.reject(error);
    body(call, paths);
  };
}

// The path's segments after its leading slashes, and its end without
// trailing slashes; `path` is not empty.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Stripping stops at one character, so "///" becomes "/", not empty.
  return path;
}

// GLib's name for the XDG key of a user directory; the table names only
// these eight.
std::optional<GUserDirectory> user_directory(std::string_view key) {
  // Keys outside these eight get no GLib lookup and so no user-dirs entry.
  constexpr std::pair<std::string_view, GUserDirectory> kKeys[] = {
      {"DESKTOP", G_USER_DIRECTORY_DESKTOP},     {"DOCUMENTS", G_USER_DIRECTORY_DOCUMENTS},
      {"DOWNLOAD", G_USER_DIRECTORY_DOWNLOAD},   {"MUSIC", G_USER_DIRECTORY_MUSIC},
      {"PICTURES", G_USER_DIRECTORY_PICTURES},   {"PUBLICSHARE", G_USER_DIRECTORY_PUBLIC_SHARE},
      {"TEMPLATES", G_USER_DIRECTORY_TEMPLATES}, {"VIDEOS", G_USER_DIRECTORY_VIDEOS},
  };
  for (const auto& [name, which] : kKeys)
    if (name == key) return which;
  return std::nullopt;
}

}  // namespace

// getenv reads the live environment on each call, while the fallback home, identifier and resource
// directory are fixed when this runs.
DirectoryEnvironment process_directory_environment(std::string identifier) {
  DirectoryEnvironment env;
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  // The password database knows the home when the environment does not.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it reports no limit; 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // Any failure, including no entry for the uid, leaves fallback_home unset.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    env.fallback_home = std::string(found->pw_dir);
  env.identifier = std::move(identifier);
  // resource_dir stays unset when the executable's path is unknown or has no parent.
  if (auto exe = current_executable(); exe && exe->has_parent_path())
    env.resource_dir = exe->parent_path().string();
  env.user_dir = [](std::string_view key) -> std::optional<std::string> {
    std::optional<GUserDirectory> which = user_directory(key);
    // g_get_user_special_dir returns null for a directory the user has not configured, which
    // counts as no entry.
    const char* dir = which ? g_get_user_special_dir(*which) : nullptr;
    if (!dir) return std::nullopt;
    return std::string(dir);
  };
  return env;
}

const std::vector<std::string_view>& directory_variable_names() {
  // Built once, on first use, in table order; the views point into the constexpr table, so they
  // stay valid for the program's life.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Variable& v : kVariables) out.push_back(v.name);
    return out;
  }();
  return names;
}

std::optional<std::string> resolve_directory(std::string_view name,
                                             const DirectoryEnvironment& env,
                                             std::string& error) {
  const Variable* v = find_variable(name);
  // The error lists every known name, comma separated, in table order.
  if (!v) {
    std::string known;
    for (const Variable& each : kVariables) {
      if (!known.empty()) known += ", ";
      known += each.name;
    }
    error = "unknown directory variable `" + std::string(name) + "`; expected one of " + known;
    return std::nullopt;
  }
  return resolve_variable(*v, env, error);
}

// Splits on slashes, drops empty and "." segments and lets ".." cancel the name before it.
// "a/./b/../c/" gives "a/c/" (the trailing slash kept); "/../x" gives "/x", as ".." at the root is
// dropped; "../../a" stays as is; "a/.." gives ".".
std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // `<=` lets the segment after the last slash be read; a path ending in "/" yields an empty last
  // segment, which is skipped.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cannot cancel another "..", so leading ones pile up in a relative path.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  // "/" alone gets no extra slash, as parts is empty.
  if (trailing && !parts.empty()) out += '/';
  return out;
}

// Empty parts are skipped, so {"a", "", "b"} gives "a/b" and {"", ""} gives "."; an absolute part
// later in the list does not restart the path: {"a", "/b"} gives "a/b".
std::string join_paths(const std::vector<std::string>& paths) {
  std::string joined;
  for (const std::string& part : paths) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize_path(joined);
}

// Walks from the last part back, prepending each, and stops after the first absolute one; cwd is
// used only when none is. {"a", "/b", "c"} gives "/b/c"; {"x"} with cwd "/w" gives "/w/x". The
// result has no trailing slash unless it is "/".
std::string resolve_paths(const std::vector<std::string>& paths, std::string_view cwd) {
  std::string resolved;
  bool absolute = false;
  // i runs from paths.size() down to 0, with 0 standing for cwd.
  for (std::size_t i = paths.size() + 1; i-- > 0 && !absolute;) {
    std::string_view part = i > 0 ? std::string_view(paths[i - 1]) : cwd;
    if (part.empty()) continue;
    resolved = std::string(part) + "/" + resolved;
    absolute = part.front() == '/';
  }
  std::string out = normalize_path(resolved);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Scans back over trailing slashes and the last segment to the slash before it. "/a/b/" gives
// "/a", "a" gives ".", and "/a" gives "/", as index 0 is never examined.
std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  const bool root = path.front() == '/';
  std::size_t end = std::string_view::npos;
  bool in_trailing = true;
  for (std::size_t i = path.size() - 1; i >= 1; --i) {
    if (path[i] == '/') {
      if (!in_trailing) {
        end = i;
        break;
      }
    } else {
      in_trailing = false;
    }
  }
  if (end == std::string_view::npos) return root ? "/" : ".";
  // Runs of slashes before the last part count as one.
  while (end > 1 && path[end - 1] == '/') --end;
  return std::string(path.substr(0, end));
}

// "/a/b.txt/" is trimmed to "/a/b.txt", giving "b.txt", or "b" with ext ".txt"; an ext equal to
// the whole name is not stripped. "/" and "///" give "".
std::string basename(std::string_view path, std::string_view ext) {
  if (path.empty()) return "";
  std::string_view trimmed = without_trailing_slashes(path);
  if (trimmed == "/") return "";
  std::size_t slash = trimmed.rfind('/');
  std::string_view base = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (!ext.empty() && ext != base && base.ends_with(ext)) base.remove_suffix(ext.size());
  return std::string(base);
}

// The extension runs from the last dot, unless that dot starts the name: "a.tar.gz" gives ".gz",
// ".bashrc" gives "", "a." gives "."; ".." is excluded before the search.
std::string extname(std::string_view path) {
  std::string base = basename(path);
  if (base == "..") return "";
  std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot);
}

// Only a leading slash counts; an empty path is relative.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

Plugin path_module(DirectoryEnvironment directories) {
  // One const environment, shared by the resolve_directory handler through its capture.
  auto env = std::make_shared<const DirectoryEnvironment>(std::move(directories));
  Plugin plugin{"path", {}};
  // `path` is optional; when given it is joined under the directory and normalised, so directory
  // Data with path "x/../y" gives the data directory plus "/y".
  plugin.commands["resolve_directory"] = [env](App&, Call call) {
    std::string name, error;
    std::optional<std::string> path;
    if (!call.decode("directory", name, error) || !call.decode_optional("path", path, error))
      return call.reject(error);
    std::optional<std::string> dir = resolve_directory(name, *env, error);
    if (!dir) return call.reject(error);
    reply_text(call, path ? join_paths({*dir, *path}) : *dir);
  };
  plugin.commands["resolve"] = with_paths([](Call& call, const std::vector<std::string>& paths) {
    std::error_code ec;
    // If the current directory cannot be read, resolution starts from "/".
    std::string cwd = std::filesystem::current_path(ec).string();
    reply_text(call, resolve_paths(paths, ec ? std::string("/") : cwd));
  });
  plugin.commands["join"] = with_paths([](Call& call, const std::vector<std::string>& paths) {
    reply_text(call, join_paths(paths));
  });
  plugin.commands["normalize"] = with_path(
      [](Call& call, const std::string& path) { reply_text(call, normalize_path(path)); });
  plugin.commands["dirname"] =
      with_path([](Call& call, const std::string& path) { reply_text(call, dirname(path)); });
  plugin.commands["basename"] = [](App&, Call call) {
    std::string path, error;
    std::optional<std::string> ext;
    if (!call.decode("path", path, error) || !call.decode_optional("ext", ext, error))
      return call.reject(error);
    // A missing ext means nothing is stripped.
    reply_text(call, basename(path, ext.value_or("")));
  };
  plugin.commands["extname"] =
      with_path([](Call& call, const std::string& path) { reply_text(call, extname(path)); });
  // Replies with a JSON boolean rather than text.
  plugin.commands["is_absolute"] = with_path(
      [](Call& call, const std::string& path) { call.resolve(json(is_absolute(path))); });
  return plugin;
}

}  // namespace desk::plugins
