// The updater plug-in: `check` fetches the release manifest from the
// configured endpoints and answers a newer release for this platform, or
// null; `download` fetches its package and keeps it only once its minisign
// signature verifies against the configured public key; `install` (and
// `download_and_install`) keep a verified package in the application's cache
// directory, from where the system's package manager installs it.
#pragma once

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

// Reads a manifest: {version, notes, pub_date, platforms: {TARGET: {url,
// signature}}}, or the same with url and signature at the top. None with
// `error` set when it is not of that form or has no entry for `target`.
std::optional<Release> read_manifest(std::string_view text, const std::string& target,
                                     std::string& error);

// A file name for a package downloaded from `url`: its last path segment
// with anything but letters, digits and ".-_+" replaced; never empty, never
// a dot file.
std::string package_file_name(std::string_view url, const SemVer& version);

Plugin updater_plugin();

}  // namespace desk::plugins
