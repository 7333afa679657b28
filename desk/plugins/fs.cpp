/*
 * File-system plug-in: commands that test, create, list and read paths, plus a line-by-line
 * reader. Each path command goes through on_path and check_path, which decode the path, may join
 * it to a named base directory, require it absolute, make it canonical and test it against the fs
 * scope rebuilt from the capability's global scope lists, where a denial wins and nothing is
 * allowed by default. Only then does the work run on a task from app.tasks(), with the Call moved
 * into a shared_ptr. Scope patterns may begin with $NAME for a base directory and are matched
 * component by component with fnmatch, "**" spanning any number of components. The line reader
 * commands share one LineReaders table of open streams keyed by id.
 */
#include "desk/plugins/fs.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "desk/app.h"
#include "desk/modules/path.h"
#include "desk/plugins/reply.h"

namespace desk::plugins {

namespace fsys = std::filesystem;
using nlohmann::json;

namespace {

// The system message followed by the numeric error code, used in every failure text.
std::string cause(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string cause(int error) { return cause(std::error_code(error, std::generic_category())); }

}  // namespace

// The resource directory is replaced by the executable's parent directory, or cleared when there
// is none; resolve_directory's error text is discarded, so an unknown name only gives none.
std::optional<fsys::path> base_directory(std::string_view name, const std::string& identifier,
                                         const std::optional<fsys::path>& exe) {
  DirectoryEnvironment env = process_directory_environment(identifier);
  env.resource_dir.reset();
  if (exe && exe->has_parent_path()) env.resource_dir = exe->parent_path().string();
  std::string error;
  std::optional<std::string> dir = resolve_directory(name, env, error);
  if (!dir) return std::nullopt;
  return fsys::path(*dir);
}

// weakly_canonical resolves symlinks along the existing prefix and keeps a missing tail as given;
// on error the path is only normalised lexically, so it is still checked, just without symlinks
// resolved.
fsys::path real_path(const fsys::path& path) {
  std::error_code ec;
  fsys::path real = fsys::weakly_canonical(path, ec);
  if (ec) return path.lexically_normal();
  return real;
}

namespace {

// "$VAR/rest" with VAR resolved, the part before the first wildcard made
// canonical; none for a pattern that names no known variable or is not
// absolute.
std::optional<fsys::path> resolve_pattern(const std::string& text, const std::string& identifier,
                                          const std::optional<fsys::path>& exe) {
  fsys::path pattern;
  if (text.starts_with('$')) {
    std::size_t end = text.find('/');
    std::string name = text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    std::optional<fsys::path> base = base_directory(name, identifier, exe);
    if (!base) return std::nullopt;
    pattern = *base;
    if (end != std::string::npos) pattern /= text.substr(end + 1);
  } else {
    pattern = text;
  }
  // Relative patterns, including those from a base directory that resolves relative, are dropped
  // from the scope.
  if (!pattern.is_absolute()) return std::nullopt;
  fsys::path fixed, rest;
  bool wild = false;
  for (const fsys::path& part : pattern.lexically_normal()) {
    std::string p = part.string();
    if (!wild && p.find_first_of("*?[") != std::string::npos) wild = true;
    (wild ? rest : fixed) /= part;
  }
  fixed = real_path(fixed);
  return rest.empty() ? fixed : fixed / rest;
}

// Skips the root and empty components, so "/a/b/" and "/a/b" both give {"a", "b"}.
std::vector<std::string> parts(const fsys::path& path) {
  std::vector<std::string> out;
  for (const fsys::path& part : path) {
    std::string p = part.string();
    if (p.empty() || p == "/") continue;
    out.push_back(std::move(p));
  }
  return out;
}

// "**" tries every split point, from zero components up to all that remain; any other component
// must match exactly one path component through fnmatch, e.g. {"home", "**", "*.txt"} matches
// {"home", "a", "b", "c.txt"} when "**" takes "a" and "b".
bool match_parts(const std::vector<std::string>& pattern, std::size_t pi,
                 const std::vector<std::string>& path, std::size_t si) {
  if (pi == pattern.size()) return si == path.size();
  if (pattern[pi] == "**") {
    for (std::size_t k = si; k <= path.size(); ++k)
      if (match_parts(pattern, pi + 1, path, k)) return true;
    return false;
  }
  if (si == path.size()) return false;
  if (fnmatch(pattern[pi].c_str(), path[si].c_str(), FNM_PATHNAME) != 0) return false;
  return match_parts(pattern, pi + 1, path, si + 1);
}

}  // namespace

bool path_matches(const fsys::path& pattern, const fsys::path& real) {
  std::vector<std::string> p = parts(pattern);
  std::vector<std::string> s = parts(real);
  // Consecutive "**" mean the same as one, and keep the search linear.
  std::vector<std::string> folded;
  for (auto& part : p)
    if (!(part == "**" && !folded.empty() && folded.back() == "**")) folded.push_back(part);
  return match_parts(folded, 0, s, 0);
}

// An entry may be a text or an object with a text "path"; anything else, and any pattern that
// fails to resolve, is skipped without error.
FsScope fs_scope(const ScopeLists& lists, const std::string& identifier,
                 const std::optional<fsys::path>& exe) {
  FsScope scope;
  auto add = [&](const std::vector<json>& values, std::vector<fsys::path>& out) {
    for (const json& value : values) {
      const json* path = nullptr;
      if (value.is_string()) path = &value;
      else if (value.is_object() && value.contains("path") && value["path"].is_string())
        path = &value["path"];
      if (!path) continue;
      if (auto resolved = resolve_pattern(path->get<std::string>(), identifier, exe))
        out.push_back(std::move(*resolved));
    }
  };
  add(lists.allowed, scope.allowed);
  add(lists.denied, scope.denied);
  return scope;
}

// Denials are tested first, so a path matching both lists is refused; with no allowed patterns
// every path is refused.
bool in_scope(const FsScope& scope, const fsys::path& real) {
  for (const fsys::path& denied : scope.denied)
    if (path_matches(denied, real)) return false;
  for (const fsys::path& allowed : scope.allowed)
    if (path_matches(allowed, real)) return true;
  return false;
}

namespace {

// A path the page named, checked: the text it is refused with uses the
// path as the page gave it (joined to its base directory).
struct Checked {
  fsys::path shown;
  fsys::path real;
};

// A NUL would cut the path short once it is passed on as a C string, as mkdir does below, so it is
// refused outright.
bool check_path(App& app, const Call& call, Checked& out, std::string& error) {
  std::string text;
  if (!call.decode("path", text, error)) return false;
  if (text.find('\0') != std::string::npos) {
    error = "paths passed to the system cannot contain NULs";
    return false;
  }
  const EmbeddedContext& context = app.context();
  const std::string& identifier = context.configuration.identifier;
  fsys::path path = text;
  const json& args = call.args();
  // Options that are not an object are ignored, and a null baseDir counts as absent.
  if (auto options = args.find("options"); options != args.end() && options->is_object()) {
    if (auto base = options->find("baseDir"); base != options->end() && !base->is_null()) {
      if (!base->is_string()) {
        error = invalid_args_text(call.command(), "options", "`baseDir` must be a directory name");
        return false;
      }
      std::string name = base->get<std::string>();
      // Both "$NAME" and "NAME" name the same base directory.
      if (name.starts_with('$')) name.erase(0, 1);
      std::optional<fsys::path> dir =
          base_directory(name, identifier, app.resources().executable());
      if (!dir) {
        error = "unknown base directory: " + base->get<std::string>();
        return false;
      }
      // An absolute path together with baseDir is refused rather than joined.
      if (path.is_absolute()) {
        error = "forbidden path: " + text;
        return false;
      }
      path = *dir / path;
    }
  }
  if (!path.is_absolute()) {
    error = "forbidden path: " + text;
    return false;
  }
  out.shown = path;
  out.real = real_path(path);
  // The scope is rebuilt from the configuration on every call; with no "fs" list it stays empty
  // and every path is refused.
  auto lists = context.access.capability.global_scopes.find("fs");
  FsScope scope;
  if (lists != context.access.capability.global_scopes.end())
    scope = fs_scope(lists->second, identifier, app.resources().executable());
  // Tested against the canonical path, so a symlink is judged by where it leads, while the refusal
  // shows the path as joined.
  if (!in_scope(scope, out.real)) {
    error = "forbidden path: " + path.string();
    return false;
  }
  return true;
}

// A directory is refused with EISDIR before opening it; errno is cleared first so a stale value is
// never reported, and ENOENT stands in when the failed open set none.
bool read_whole(const fsys::path& path, std::string& bytes, std::string& error) {
  std::error_code ec;
  if (fsys::is_directory(path, ec)) {
    error = "failed to read file " + path.string() + ": " + cause(EISDIR);
    return false;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "failed to open file " + path.string() + ": " + cause(errno ? errno : ENOENT);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  // bad() marks a read error, as opposed to the plain end of file that ends the copy.
  if (in.bad()) {
    error = "failed to read file " + path.string() + ": " + cause(EIO);
    return false;
  }
  return true;
}

// Files the page reads line by line, by the id read_text_file_lines gave.
class LineReaders {
 public:
  // Ids start at 1 and only grow; streams are held by shared_ptr so next can read outside the lock
  // even if the entry is erased meanwhile.
  std::uint64_t open(std::unique_ptr<std::ifstream> in) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = ++last_;
    readers_.emplace(id, std::shared_ptr<std::ifstream>(std::move(in)));
    return id;
  }
  // The next line, or none at the end (and the reader is closed); false for
  // an id that names no reader.
  bool next(std::uint64_t id, std::optional<std::string>& line) {
    std::shared_ptr<std::ifstream> in;
    {
      std::lock_guard lock(mutex_);
      auto it = readers_.find(id);
      if (it == readers_.end()) return false;
      in = it->second;
    }
    std::string text;
    // One trailing carriage return is stripped so CRLF files give the same lines, and a last line
    // without a newline is still returned.
    if (std::getline(*in, text)) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      line = std::move(text);
    } else {
      // Erasing at the end means a further next with this id reports no reader.
      line.reset();
      std::lock_guard lock(mutex_);
      readers_.erase(id);
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, std::shared_ptr<std::ifstream>> readers_;
};

using Work = std::function<void(App&, Call&, const Checked&)>;

// A command on a checked path, run on a worker: file work never holds the
// main thread.
std::function<void(App&, Call)> on_path(Work work) {
  // Path checks and their refusals happen on the calling thread before any task is spawned; the
  // Call is moved into a shared_ptr so the copyable task can own it, and an exception from the
  // work becomes a rejection carrying its what() text.
  return [work = std::move(work)](App& app, Call call) {
    Checked path;
    std::string error;
    if (!check_path(app, call, path, error)) return call.reject(error);
    auto moved = std::make_shared<Call>(std::move(call));
    app.tasks().spawn([&app, moved, path, work] {
      try {
        work(app, *moved, path);
      } catch (const std::exception& e) {
        moved->reject(std::string(e.what()));
      }
    });
  };
}

// Only a literal true counts; an absent, non-boolean or false value all give false.
bool option_flag(const Call& call, const char* key) {
  const json& args = call.args();
  auto options = args.find("options");
  if (options == args.end() || !options->is_object()) return false;
  auto value = options->find(key);
  return value != options->end() && value->is_boolean() && value->get<bool>();
}

}  // namespace

Plugin fs_plugin() {
  Plugin plugin{"fs", {}};
  plugin.commands["exists"] = on_path([](App&, Call& call, const Checked& path) {
    // The error code is ignored, so a path that cannot be examined answers false.
    std::error_code ec;
    answer(call, json(fsys::exists(path.real, ec)));
  });
  plugin.commands["mkdir"] = on_path([](App&, Call& call, const Checked& path) {
    std::error_code ec;
    // create_directories accepts a directory that already exists, while plain mkdir fails with
    // EEXIST; the 0777 mode is still narrowed by the process umask.
    if (option_flag(call, "recursive")) {
      fsys::create_directories(path.real, ec);
    } else if (::mkdir(path.real.c_str(), 0777) != 0) {
      ec = std::error_code(errno, std::generic_category());
    }
    if (ec) return call.reject("failed to create directory " + path.shown.string() + ": " + cause(ec));
    call.resolve(json(nullptr));
  });
  plugin.commands["read_dir"] = on_path([](App&, Call& call, const Checked& path) {
    std::error_code ec;
    json entries = json::array();
    fsys::directory_iterator it(path.real, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // symlink_status reports the entry itself for isSymlink, while status follows the link, so a
      // broken link is neither directory nor file; errors from either are ignored per entry.
      fsys::file_status link = it->symlink_status(type_ec);
      fsys::file_status target = it->status(type_ec);
      entries.push_back({{"name", it->path().filename().string()},
                         {"isDirectory", fsys::is_directory(target)},
                         {"isFile", fsys::is_regular_file(target)},
                         {"isSymlink", fsys::is_symlink(link)}});
    }
    // An error while iterating drops the entries gathered so far and rejects the whole listing.
    if (ec) return call.reject("failed to read directory " + path.shown.string() + ": " + cause(ec));
    answer(call, entries);
  });
  plugin.commands["read_file"] = on_path([](App&, Call& call, const Checked& path) {
    std::string bytes, error;
    if (!read_whole(path.real, bytes, error)) return call.reject(error);
    json list = json::array();
    // Each byte becomes a number from 0 to 255 in a JSON array.
    for (unsigned char b : bytes) list.push_back(b);
    answer(call, list);
  });
  plugin.commands["read_text_file"] = on_path([](App&, Call& call, const Checked& path) {
    std::string bytes, error;
    if (!read_whole(path.real, bytes, error)) return call.reject(error);
    answer(call, json(bytes));
  });
  auto readers = std::make_shared<LineReaders>();
  plugin.commands["read_text_file_lines"] =
      on_path([readers](App&, Call& call, const Checked& path) {
        std::error_code ec;
        // Same open checks as read_whole, but the stream stays open in readers and the page is
        // answered with its id.
        if (fsys::is_directory(path.real, ec))
          return call.reject("failed to open file " + path.shown.string() + ": " + cause(EISDIR));
        errno = 0;
        auto in = std::make_unique<std::ifstream>(path.real, std::ios::binary);
        if (!*in)
          return call.reject("failed to open file " + path.shown.string() + ": " +
                             cause(errno ? errno : ENOENT));
        answer(call, json(readers->open(std::move(in))));
      });
  // Not wrapped by on_path: there is no path to check, only the id, and the read still runs on a
  // task.
  plugin.commands["read_text_file_lines_next"] = [readers](App& app, Call call) {
    std::int64_t rid = 0;
    std::string error;
    if (!call.decode("rid", rid, error)) return call.reject(error);
    auto moved = std::make_shared<Call>(std::move(call));
    app.tasks().spawn([readers, moved, rid] {
      std::optional<std::string> line;
      // Ids start at 1, so zero or a negative id is refused before the cast to unsigned.
      if (rid <= 0 || !readers->next(static_cast<std::uint64_t>(rid), line))
        return moved->reject("no open file with id " + std::to_string(rid));
      // A line answers as text, and the end of the file answers null.
      answer(*moved, line ? json(*line) : json(nullptr));
    });
  };
  return plugin;
}

}  // namespace desk::plugins
