// The updater's commands. Their HTTP runs on the updater's fetch thread,
// which holds no worker while it waits; what follows a fetch (reading the
// manifest, checking a package's signature, moving files) runs on the
// updater's own two workers, since hashing a large package must not hold
// the fetch thread, and the application's pool is gone before its plug-ins
// are, while a fetch may still end.
//
// Choices worth knowing:
// - Bounds, each refusal naming its own: a feed of at most 1 MiB within
//   30 s, nesting at most 64 deep; a package of at most 2 GiB within 2048 s
//   (that bound at 1 MiB/s). Beside them the connection has 30 s to open, and
//   a fetch that brings less than a byte a second for 60 s ends.
// - A signature that is not minisign's or not the configured key's is
//   refused before the package is fetched.
// - The package goes to disk as it arrives, into "ID-NAME.part" in the
//   downloads directory beside the kept packages, and is checked from the
//   file. Only once its signature verifies is it renamed to "ID-NAME";
//   otherwise the ".part" is removed. `install` renames the verified file
//   to where packages are kept. Nothing of a package stays in memory.
// - Only the latest check's offer is kept: a check that answers (a release,
//   or null) replaces it, and its verified download, if any, is removed with
//   it. An id from an older check answers "no update with id N".
// - Commands on one update take turns, in the order they came; commands on
//   different updates do not wait for each other.
#include "desk/plugins/updater.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "desk/app.h"
#include "desk/http_fetch.h"
#include "desk/plugins/minisign.h"
#include "desk/plugins/reply.h"
#include "desk/task_pool.h"

namespace desk::plugins {

namespace fsys = std::filesystem;
using nlohmann::json;

std::string update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

namespace {

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

namespace {

// True when arrays and objects in `text` nest deeper than `limit`, what is
// inside strings aside. It need not be JSON: the parser judges that.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<Release> read_manifest(std::string_view text, const std::string& target,
                                     std::string& error) {
  // The parser builds every level it reads: a deep one is refused unread.
  if (nests_deeper_than(text, kManifestDepth)) {
    error = "the release manifest nests deeper than " + std::to_string(kManifestDepth) + " levels";
    return std::nullopt;
  }
  json manifest = json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    error = "the release manifest is not a JSON object";
    return std::nullopt;
  }
  std::string version_text = text_of(manifest, "version");
  std::string_view v = version_text;
  if (v.starts_with('v')) v.remove_prefix(1);
  std::optional<SemVer> version = parse_semver(v);
  if (!version) {
    error = "the release manifest's version is not a semantic version: " + version_text;
    return std::nullopt;
  }
  Release release{*version, text_of(manifest, "pub_date"), text_of(manifest, "notes"), {}, {}};
  const json* entry = &manifest;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) {
      error = "the release manifest's platforms are not an object";
      return std::nullopt;
    }
    auto found = platforms->find(target);
    if (found == platforms->end() || !found->is_object()) {
      error = "the release manifest has no entry for " + target;
      return std::nullopt;
    }
    entry = &*found;
  }
  release.url = text_of(*entry, "url");
  release.signature = text_of(*entry, "signature");
  if (release.url.empty()) {
    error = "the release manifest gives no package address for " + target;
    return std::nullopt;
  }
  return release;
}

std::string package_file_name(std::string_view url, const SemVer& version) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0
                                                                                : path.rfind('/') + 1);
  std::string name;
  for (char c : last) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_' || c == '+';
    name.push_back(plain ? c : '_');
  }
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) name = "update-" + version.text();
  return name;
}

namespace {

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  if (bytes >= GiB && bytes % GiB == 0) return std::to_string(bytes / GiB) + " GiB";
  if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
  if (bytes >= KiB && bytes % KiB == 0) return std::to_string(bytes / KiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string seconds_text(std::chrono::seconds time) { return std::to_string(time.count()) + " s"; }

struct Update {
  std::uint64_t id = 0;
  Release release;
  // The package's file once its signature verified: in the downloads
  // directory until it is installed, then where it is kept. Used only by
  // the command whose turn it is.
  std::optional<fsys::path> verified;
  bool installed = false;

  std::mutex mutex;  // guards the turns
  bool busy = false;
  std::deque<std::function<void()>> waiting;

  // A download that was never installed goes with its offer.
  ~Update() {
    std::error_code ec;
    if (verified && !installed) fsys::remove(*verified, ec);
  }
};

// The right to work on one update. The turn passes to the next waiting
// command when the last copy of its holder goes, from whatever thread: a
// command that fails, throws or is dropped with the fetch thread passes it
// on all the same.
class Turn {
 public:
  explicit Turn(std::shared_ptr<Update> update) : update_(std::move(update)) {}
  ~Turn() {
    std::function<void()> next;
    {
      std::lock_guard lock(update_->mutex);
      if (update_->waiting.empty()) {
        update_->busy = false;
        return;
      }
      next = std::move(update_->waiting.front());
      update_->waiting.pop_front();
    }
    // Only a worker's queue that cannot grow fails here; the waiting call is
    // then rejected as dropped.
    try {
      next();
    } catch (...) {
    }
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  std::shared_ptr<Update> update_;
};

struct Updates {
  explicit Updates(UpdaterOptions o) : options(std::move(o)) {}
  // The fetch thread hands work to the workers and the workers start
  // fetches: the thread stops first, so neither outlives the other's use of
  // it; the workers then finish what is queued (a fetch they ask for is
  // dropped), and calls still pending are rejected as dropped.
  ~Updates() { http.stop(); }

  const UpdaterOptions options;
  std::mutex mutex;
  std::uint64_t last = 0;
  std::shared_ptr<Update> offer;  // the latest check's, when it found one
  HttpFetch http;
  TaskPool work{2};
};

using Job = std::function<void(Call&, std::shared_ptr<Turn>)>;

// Runs `job` with `call` on a worker once no other command works on
// `update`.
void take_turn(Updates& updates, const std::shared_ptr<Update>& update, Call call, Job job) {
  auto held = std::make_shared<Call>(std::move(call));
  std::function<void()> start = [&updates, update, held, job = std::move(job)] {
    auto turn = std::make_shared<Turn>(update);
    updates.work.spawn(std::move(*held), [turn, job](Call& c) { job(c, turn); });
  };
  {
    std::lock_guard lock(update->mutex);
    if (update->busy) {
      update->waiting.push_back(std::move(start));
      return;
    }
    update->busy = true;
  }
  start();
}

// Makes `update` (or none) the one offer kept; returns its id.
std::uint64_t make_offer(Updates& updates, std::shared_ptr<Update> update) {
  std::shared_ptr<Update> dropped;
  std::lock_guard lock(updates.mutex);
  if (update) update->id = ++updates.last;
  dropped = std::exchange(updates.offer, std::move(update));
  return updates.offer ? updates.offer->id : 0;
}

std::shared_ptr<Update> find_update(Updates& updates, const Call& call, std::string& error) {
  std::int64_t id = 0;
  if (!call.decode("id", id, error)) return nullptr;
  std::lock_guard lock(updates.mutex);
  if (id <= 0 || !updates.offer || updates.offer->id != static_cast<std::uint64_t>(id)) {
    error = "no update with id " + std::to_string(id);
    return nullptr;
  }
  return updates.offer;
}

const json* settings_of(App& app) {
  const auto& plugins = app.context().configuration.plugins;
  auto it = plugins.find("updater");
  return it == plugins.end() ? nullptr : &it->second;
}

// The configured key, or none with `error` set.
std::optional<MinisignKey> configured_key(App& app, std::string& error) {
  const json* settings = settings_of(app);
  std::string text = settings && settings->is_object() ? text_of(*settings, "pubkey") : "";
  if (text.empty()) {
    error = "no public key is configured for updates";
    return std::nullopt;
  }
  return parse_minisign_key(text, error);
}

// The application's directory in the cache: downloads and kept packages.
fsys::path cache_root(App& app, const UpdaterOptions& options) {
  if (!options.cache_dir.empty()) return options.cache_dir;
  std::string id = app.context().configuration.identifier;
  if (id.empty()) id = "desk";
  return fsys::path(g_get_user_cache_dir()) / id;
}

// ---- check

struct Check {
  Updates* updates;
  std::vector<std::string> endpoints;
  SemVer current;
  std::string error;  // why the last endpoint tried gave nothing
};

void try_endpoint(std::shared_ptr<Check> check, std::size_t index, Call call);

void read_feed(const std::shared_ptr<Check>& check, std::size_t index, const std::string& body,
               const FetchOutcome& fetched, Call& call) {
  Updates& updates = *check->updates;
  const std::string& endpoint = check->endpoints[index];
  if (fetched.too_large)
    return call.reject("the release manifest is larger than the " +
                       size_text(updates.options.feed_bytes) + " bound");
  if (!fetched.error.empty()) {
    std::string cause = fetched.timed_out ? "the release manifest did not arrive within " +
                                                seconds_text(updates.options.feed_time)
                                          : fetched.error;
    check->error = "could not fetch the release manifest from " + endpoint + ": " + cause;
    return try_endpoint(check, index + 1, std::move(call));
  }
  if (fetched.status == 204) {
    make_offer(updates, nullptr);
    return call.resolve(json(nullptr));
  }
  std::string error;
  std::optional<Release> release = read_manifest(body, update_target(), error);
  if (!release) return call.reject(error);
  if (!(release->version > check->current)) {
    make_offer(updates, nullptr);
    return call.resolve(json(nullptr));
  }
  auto update = std::make_shared<Update>();
  update->release = *release;
  std::uint64_t id = make_offer(updates, update);
  answer(call, json{{"version", release->version.text()},
                    {"currentVersion", check->current.text()},
                    {"date", release->date},
                    {"body", release->notes},
                    {"id", id}});
}

// The first endpoint that gives a manifest decides; the others are tried
// only when one cannot be reached or answers with an error.
void try_endpoint(std::shared_ptr<Check> check, std::size_t index, Call call) {
  if (index == check->endpoints.size()) return call.reject(check->error);
  Updates& updates = *check->updates;
  auto body = std::make_shared<std::string>();
  auto held = std::make_shared<Call>(std::move(call));
  updates.http.get(
      check->endpoints[index], {updates.options.feed_bytes, updates.options.feed_time},
      [body](std::string_view piece) {
        body->append(piece);
        return true;
      },
      [check, index, body, held](FetchOutcome fetched) {
        check->updates->work.spawn(std::move(*held), [check, index, body, fetched](Call& c) {
          read_feed(check, index, *body, fetched, c);
        });
      });
}

// ---- download

// What a download takes from the application when its call comes.
struct Download {
  MinisignKey key;
  MinisignSignature signature;
  fsys::path dir;
};

std::optional<Download> prepare_download(App& app, const Updates& updates, const Update& update,
                                         std::string& error) {
  std::optional<MinisignKey> key = configured_key(app, error);
  if (!key) return std::nullopt;
  if (update.release.signature.empty()) {
    error = "the release manifest gives no signature for the package";
    return std::nullopt;
  }
  // A signature that cannot be the key's is refused before any download.
  std::string cause;
  std::optional<MinisignSignature> signature =
      read_minisign_signature(*key, update.release.signature, cause);
  if (!signature) {
    error = "signature verification failed: " + cause;
    return std::nullopt;
  }
  return Download{*key, std::move(*signature), cache_root(app, updates.options) / "downloads"};
}

// The ".part" file a package arrives in; removed when it goes unless it was
// renamed into place.
class PartFile {
 public:
  explicit PartFile(fsys::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) note_error();
  }
  ~PartFile() {
    close();
    std::error_code ec;
    if (!kept_) fsys::remove(path_, ec);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool open() const { return fd_ >= 0; }
  const fsys::path& path() const { return path_; }
  const std::string& error() const { return error_; }

  bool write(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        note_error();
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Closes the file; false when what was written did not all reach it.
  bool close() {
    if (fd_ < 0) return error_.empty();
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) note_error();
    return rc == 0;
  }
  void keep() { kept_ = true; }
  // Closes and removes the file now, before the call that made it answers.
  void discard() {
    close();
    std::error_code ec;
    fsys::remove(path_, ec);
    kept_ = true;
  }

 private:
  void note_error() { error_ = "could not write " + path_.string() + ": " + std::strerror(errno); }

  fsys::path path_;
  int fd_ = -1;
  bool kept_ = false;
  std::string error_;
};

using After = std::function<void(Call&)>;

void check_download(Updates& updates, Update& update, const Download& download, PartFile& file,
                    const FetchOutcome& fetched, Call& call, const After& after) {
  // What is refused is gone before the call answers.
  if (!fetched.error.empty()) {
    std::string cause = fetched.error;
    if (fetched.too_large)
      cause = "the package is larger than the " + size_text(updates.options.package_bytes) +
              " bound";
    else if (fetched.timed_out)
      cause = "the package did not arrive within " + seconds_text(updates.options.package_time);
    else if (fetched.stopped_by_sink)
      cause = file.error();
    file.discard();
    return call.reject("download: " + cause);
  }
  if (!file.close()) {
    file.discard();
    return call.reject("download: " + file.error());
  }
  std::string cause;
  if (!minisign_verify_file(download.key, download.signature, file.path().string(), cause)) {
    file.discard();
    return call.reject("signature verification failed: " + cause);
  }
  fsys::path verified = file.path();
  verified.replace_extension();
  std::error_code ec;
  fsys::rename(file.path(), verified, ec);
  if (ec) {
    file.discard();
    return call.reject("download: " + verified.string() + ": " + ec.message());
  }
  file.keep();
  update.verified = verified;
  update.installed = false;
  after(call);
}

// Fetches the package of `update` to its ".part" file and checks it there;
// `after` runs once it verified, still in this command's turn.
void download(Updates& updates, const std::shared_ptr<Update>& update, const Download& download,
              std::shared_ptr<Turn> turn, Call& call, After after) {
  std::error_code ec;
  fsys::create_directories(download.dir, ec);
  if (ec) return call.reject("download: " + download.dir.string() + ": " + ec.message());
  std::string name = std::to_string(update->id) + "-" +
                     package_file_name(update->release.url, update->release.version) + ".part";
  auto file = std::make_shared<PartFile>(download.dir / name);
  if (!file->open()) return call.reject("download: " + file->error());
  auto held = std::make_shared<Call>(std::move(call));
  updates.http.get(
      update->release.url, {updates.options.package_bytes, updates.options.package_time},
      [file](std::string_view piece) { return file->write(piece); },
      [&updates, update, download, turn, file, held, after](FetchOutcome fetched) {
        updates.work.spawn(std::move(*held), [&updates, update, download, turn, file, fetched,
                                              after](Call& c) {
          check_download(updates, *update, download, *file, fetched, c, after);
        });
      });
}

// ---- install

// Moves the verified package to `dir`; the answer says where.
bool install(const fsys::path& dir, Update& update, json& answer_value, std::string& error) {
  std::error_code ec;
  if (!update.verified || !fsys::exists(*update.verified, ec)) {
    error = "the update has not been downloaded and verified";
    return false;
  }
  fsys::path target = dir / package_file_name(update.release.url, update.release.version);
  if (!(update.installed && *update.verified == target)) {
    fsys::create_directories(dir, ec);
    if (ec) {
      error = "install: " + dir.string() + ": " + ec.message();
      return false;
    }
    fsys::rename(*update.verified, target, ec);
    if (ec) {
      error = "install: " + target.string() + ": " + ec.message();
      return false;
    }
    update.verified = target;
    update.installed = true;
  }
  answer_value = {{"path", target.string()},
                  {"message", "the verified package is kept at " + target.string() +
                                  "; the system's package manager installs it"}};
  return true;
}

void install_now(const fsys::path& dir, Update& update, Call& call) {
  std::string error;
  json value;
  if (!install(dir, update, value, error)) return call.reject(error);
  answer(call, value);
}

}  // namespace

Plugin updater_plugin(UpdaterOptions options) {
  Plugin plugin{"updater", {}};
  auto updates = std::make_shared<Updates>(std::move(options));
  plugin.commands["check"] = [updates](App& app, Call call) {
    auto check = std::make_shared<Check>();
    check->updates = updates.get();
    check->current = app.context().product.version;
    const json* settings = settings_of(app);
    if (settings && settings->is_object())
      if (auto list = settings->find("endpoints"); list != settings->end() && list->is_array())
        for (const json& e : *list)
          if (e.is_string()) check->endpoints.push_back(e.get<std::string>());
    if (check->endpoints.empty()) return call.reject("no update endpoint is configured");
    try_endpoint(check, 0, std::move(call));
  };
  // download and download_and_install: the same download in the update's
  // turn; the second then installs what the first only keeps.
  auto download_command = [updates](bool and_install) {
    return [updates, and_install](App& app, Call call) {
      std::string error;
      std::shared_ptr<Update> update = find_update(*updates, call, error);
      std::optional<Download> prepared;
      if (update) prepared = prepare_download(app, *updates, *update, error);
      if (!prepared) return call.reject(error);
      Updates* u = updates.get();
      fsys::path dir = cache_root(app, u->options) / "updates";
      take_turn(*u, update, std::move(call),
                [u, update, prepared, dir, and_install](Call& c, std::shared_ptr<Turn> t) {
                  Update* raw = update.get();
                  download(*u, update, *prepared, std::move(t), c,
                           [raw, dir, and_install](Call& done) {
                             if (and_install)
                               install_now(dir, *raw, done);
                             else
                               done.resolve(json(nullptr));
                           });
                });
    };
  };
  plugin.commands["download"] = download_command(false);
  plugin.commands["install"] = [updates](App& app, Call call) {
    std::string error;
    std::shared_ptr<Update> update = find_update(*updates, call, error);
    if (!update) return call.reject(error);
    fsys::path dir = cache_root(app, updates->options) / "updates";
    take_turn(*updates, update, std::move(call),
              [update, dir](Call& c, std::shared_ptr<Turn>) { install_now(dir, *update, c); });
  };
  plugin.commands["download_and_install"] = download_command(true);
  return plugin;
}

}  // namespace desk::plugins
