// The cause text of a failed system call, as the page reads it.
#pragma once

#include <string>
#include <string_view>

namespace twk {

// The system's message for `code`, then " (os error CODE)".
std::string os_error_text(int code);

// The cause when a path holds a NUL byte and so cannot reach the system.
inline constexpr std::string_view kNulInPath = "paths passed to the system cannot contain NULs";

}  // namespace twk
