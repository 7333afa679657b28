#include "desk/plugins/updater.h"

#include <curl/curl.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "desk/app.h"
#include "desk/plugins/minisign.h"
#include "desk/plugins/reply.h"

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

std::optional<Release> read_manifest(std::string_view text, const std::string& target,
                                     std::string& error) {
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

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// GET `url`: the body of a 2xx answer (status in `status`), or none with
// `error` set.
std::optional<std::string> fetch(const std::string& url, long& status, std::string& error) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    error = "the HTTP client could not start";
    return std::nullopt;
  }
  std::string body;
  char message[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends; a slow but moving one goes on.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "desk-updater");
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    error = *message ? message : curl_easy_strerror(rc);
    return std::nullopt;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    error = "the server answered with status " + std::to_string(status);
    return std::nullopt;
  }
  return body;
}

struct Update {
  Release release;
  std::optional<std::string> verified;  // the package, once its signature verified
};

struct Updates {
  std::mutex mutex;
  std::uint64_t last = 0;
  std::map<std::uint64_t, std::shared_ptr<Update>> by_id;
};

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

std::shared_ptr<Update> find_update(Updates& updates, const Call& call, std::string& error) {
  std::int64_t id = 0;
  if (!call.decode("id", id, error)) return nullptr;
  std::lock_guard lock(updates.mutex);
  auto it = updates.by_id.find(static_cast<std::uint64_t>(id));
  if (id <= 0 || it == updates.by_id.end()) {
    error = "no update with id " + std::to_string(id);
    return nullptr;
  }
  return it->second;
}

// Fetches and verifies the package; nothing is kept unless it verifies.
bool download(App& app, Update& update, std::string& error) {
  std::optional<MinisignKey> key = configured_key(app, error);
  if (!key) return false;
  if (update.release.signature.empty()) {
    error = "the release manifest gives no signature for the package";
    return false;
  }
  long status = 0;
  std::string cause;
  std::optional<std::string> package = fetch(update.release.url, status, cause);
  if (!package) {
    error = "download: " + cause;
    return false;
  }
  if (!minisign_verify(*key, update.release.signature, *package, cause)) {
    error = "signature verification failed: " + cause;
    return false;
  }
  update.verified = std::move(*package);
  return true;
}

// Keeps the verified package in the application's cache directory; the
// answer says where.
bool install(App& app, const Update& update, json& answer_value, std::string& error) {
  if (!update.verified) {
    error = "the update has not been downloaded and verified";
    return false;
  }
  std::string id = app.context().configuration.identifier;
  if (id.empty()) id = "desk";
  fsys::path dir = fsys::path(g_get_user_cache_dir()) / id / "updates";
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) {
    error = "install: " + dir.string() + ": " + ec.message();
    return false;
  }
  fsys::path target = dir / package_file_name(update.release.url, update.release.version);
  fsys::path part = target;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(update.verified->data(), static_cast<std::streamsize>(update.verified->size()));
    out.close();
    if (!out) {
      fsys::remove(part, ec);
      error = "install: could not write " + part.string();
      return false;
    }
  }
  fsys::rename(part, target, ec);
  if (ec) {
    fsys::remove(part, ec);
    error = "install: " + target.string() + ": " + ec.message();
    return false;
  }
  answer_value = {{"path", target.string()},
                  {"message", "the verified package is kept at " + target.string() +
                                  "; the system's package manager installs it"}};
  return true;
}

}  // namespace

Plugin updater_plugin() {
  Plugin plugin{"updater", {}};
  auto updates = std::make_shared<Updates>();
  plugin.commands["check"] = [updates](App& app, Call call) {
    auto moved = std::make_shared<Call>(std::move(call));
    app.tasks().spawn([&app, updates, moved] {
      const json* settings = settings_of(app);
      std::vector<std::string> endpoints;
      if (settings && settings->is_object())
        if (auto list = settings->find("endpoints"); list != settings->end() && list->is_array())
          for (const json& e : *list)
            if (e.is_string()) endpoints.push_back(e.get<std::string>());
      if (endpoints.empty()) return moved->reject("no update endpoint is configured");
      // The first endpoint that gives a manifest decides; the others are
      // tried only when one cannot be reached or answers with an error.
      std::string error;
      for (const std::string& endpoint : endpoints) {
        long status = 0;
        std::string cause;
        std::optional<std::string> body = fetch(endpoint, status, cause);
        if (!body) {
          error = "could not fetch the release manifest from " + endpoint + ": " + cause;
          continue;
        }
        if (status == 204) return moved->resolve(json(nullptr));
        std::optional<Release> release = read_manifest(*body, update_target(), error);
        if (!release) return moved->reject(error);
        const SemVer& current = app.context().product.version;
        if (!(release->version > current)) return moved->resolve(json(nullptr));
        auto update = std::make_shared<Update>(Update{*release, std::nullopt});
        std::uint64_t id;
        {
          std::lock_guard lock(updates->mutex);
          id = ++updates->last;
          updates->by_id.emplace(id, update);
        }
        return answer(*moved, json{{"version", release->version.text()},
                                   {"currentVersion", current.text()},
                                   {"date", release->date},
                                   {"body", release->notes},
                                   {"id", id}});
      }
      moved->reject(error);
    });
  };
  auto on_update = [updates](std::function<void(App&, Call&, Update&)> work) {
    return [updates, work](App& app, Call call) {
      std::string error;
      std::shared_ptr<Update> update = find_update(*updates, call, error);
      if (!update) return call.reject(error);
      auto moved = std::make_shared<Call>(std::move(call));
      app.tasks().spawn([&app, moved, update, work] { work(app, *moved, *update); });
    };
  };
  // One update is worked on by one command at a time.
  auto serial = std::make_shared<std::mutex>();
  plugin.commands["download"] = on_update([serial](App& app, Call& call, Update& update) {
    std::lock_guard lock(*serial);
    std::string error;
    if (!download(app, update, error)) return call.reject(error);
    call.resolve(json(nullptr));
  });
  plugin.commands["install"] = on_update([serial](App& app, Call& call, Update& update) {
    std::lock_guard lock(*serial);
    std::string error;
    json value;
    if (!install(app, update, value, error)) return call.reject(error);
    answer(call, value);
  });
  plugin.commands["download_and_install"] =
      on_update([serial](App& app, Call& call, Update& update) {
        std::lock_guard lock(*serial);
        std::string error;
        json value;
        if (!download(app, update, error) || !install(app, update, value, error))
          return call.reject(error);
        answer(call, value);
      });
  return plugin;
}

}  // namespace desk::plugins
