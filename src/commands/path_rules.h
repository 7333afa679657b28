// Path rules as text: the parent of a path and its file name, under the
// Windows rules or the POSIX rules. Nothing on disk is consulted.
#pragma once

#include <optional>
#include <string_view>

namespace twk {

enum class PathRules {
  // "\" and "/" separate; drive, UNC, device ("\\.\") and verbatim ("\\?\")
  // prefixes; inside a verbatim path only "\" separates and "." is a name.
  Windows,
  // "/" separates; no prefixes.
  Posix,
};

// The rules this build applies to its own paths.
#ifdef _WIN32
inline constexpr PathRules kNativePathRules = PathRules::Windows;
#else
inline constexpr PathRules kNativePathRules = PathRules::Posix;
#endif

// The leading part of `path` before its last component, without trailing
// separators; the prefix and root always stay. None when the path is empty
// or is only a prefix and/or a root. Returns a view into `path`.
std::optional<std::string_view> parent_path(std::string_view path, PathRules rules);

// The last component when it is an ordinary name (not ".", "..", a prefix
// or a root); a trailing separator or "." does not change it.
std::optional<std::string_view> file_name(std::string_view path, PathRules rules);

}  // namespace twk
