// The file-system plug-in: reads, lists and creates directories for the
// page, only within the file-system scope of the capability (global scope
// "fs": allowed and denied path patterns). A path is judged by where it
// really points, after its directory variable, "..", and symbolic links
// are resolved; outside the scope it is refused with "forbidden path: ".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/access.h"
#include "desk/plugin.h"

namespace desk {
class App;
}

namespace desk::plugins {

// The directory a directory variable stands for, as the path module's
// `resolve_directory` resolves it in this process's environment, with the
// resource directory beside `exe`. `name` is the variable's name in any
// case ("AppData", "appdata"), without "$". None for a name that is not a
// directory variable or a directory that is unknown here.
std::optional<std::filesystem::path> base_directory(std::string_view name,
                                                    const std::string& identifier,
                                                    const std::optional<std::filesystem::path>& exe);

// The allowed and denied patterns, their "$VARIABLE" prefix resolved and
// their fixed part made canonical.
struct FsScope {
  std::vector<std::filesystem::path> allowed;
  std::vector<std::filesystem::path> denied;
};
FsScope fs_scope(const ScopeLists& lists, const std::string& identifier,
                 const std::optional<std::filesystem::path>& exe);

// True when the canonical path `real` matches `pattern`: "*" stands for one
// name, "**" for any number of them, other parts match as shell wildcards.
bool path_matches(const std::filesystem::path& pattern, const std::filesystem::path& real);

// Where `path` really points when it exists; for a path that does not (yet),
// where its longest existing ancestor points, with the rest joined as
// written, "." and ".." folded.
std::filesystem::path real_path(const std::filesystem::path& path);

// True when `real` is allowed by the scope.
bool in_scope(const FsScope& scope, const std::filesystem::path& real);

Plugin fs_plugin();

}  // namespace desk::plugins
