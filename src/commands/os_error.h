// The cause text of a failed system call, as the page reads it.
#pragma once

#include <string>

namespace twk {

// The system's message for `code`, then " (os error CODE)".
std::string os_error_text(int code);

}  // namespace twk
