// The updater plug-in: `check` fetches the release manifest from the
// configured endpoints and answers a newer release for this platform, or
// null; `download` fetches its package and keeps it only once its minisign
// signature verifies against the configured public key; `install` (and
// `download_and_install`) keep a verified package in the application's cache
// directory, from where the system's package manager installs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desk/plugin.h"
#include "desk/semver.h"

namespace desk::plugins {

// The platform key of this build in a manifest's `platforms`
// ("linux-x86_64", say).
std::string update_target();

// One release, as the manifest gives it for this platform.
struct Release {
  SemVer version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;
};

// Arrays and objects in a manifest nest at most this deep.
inline constexpr int kManifestDepth = 64;

// Reads a manifest: {version, notes, pub_date, platforms: {TARGET: {url,
// signature}}}, or the same with url and signature at the top. None with
// `error` set when it is not of that form, nests deeper than
// kManifestDepth or has no entry for `target`.
std::optional<Release> read_manifest(std::string_view text, const std::string& target,
                                     std::string& error);

// A file name for a package downloaded from `url`: its last path segment
// with anything but letters, digits and ".-_+" replaced; never empty, never
// a dot file.
std::string package_file_name(std::string_view url, const SemVer& version);

// What the updater fetches and keeps, and where. The defaults are the
// program's bounds; tests make them smaller.
struct UpdaterOptions {
  std::uint64_t feed_bytes = std::uint64_t{1} << 20;  // 1 MiB
  std::chrono::seconds feed_time{30};
  std::uint64_t package_bytes = std::uint64_t{2} << 30;  // 2 GiB
  // The package bound at a slow link's 1 MiB/s (8 Mbit/s): 2048 s, about
  // 34 minutes. A faster link brings any package well within it; a server
  // that trickles is cut off then rather than holding a connection and a
  // partial file for hours.
  std::chrono::seconds package_time{2048};
  // Where downloads and kept packages go; empty for the user's cache
  // directory under the application's identifier.
  std::string cache_dir;
};

Plugin updater_plugin(UpdaterOptions options = {});

}  // namespace desk::plugins
